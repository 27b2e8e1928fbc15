"""What the FastCGI benches share: records and pairs as a web server writes them (FastCGI 1.0,
sections 3.3 and 3.4), the answer's STDOUT stream taken back out of its records, the listening
socket handed to a responder, and the sections they write into RESULTS.md and README.md."""
import re
import socket
import struct

BEGIN_REQUEST, END_REQUEST, PARAMS, STDIN, STDOUT = 1, 3, 4, 5, 6
RESPONDER, KEEP_CONN = 1, 1
CGI_PAIRS = ((b"GATEWAY_INTERFACE", b"CGI/1.1"), (b"SERVER_PROTOCOL", b"HTTP/1.1"),
             (b"REQUEST_METHOD", b"GET"), (b"SCRIPT_NAME", b"/cgi-bin/wapdeck.cgi"),
             (b"PATH_INFO", b"/main"))
# What nginx sends for a plain GET through deploy/nginx/wapdeck_params: Debian's fastcgi_params
# (HTTPS left out, as over plain HTTP), SCRIPT_FILENAME and PATH_INFO, and a client's User-Agent
# header (Host is already among the params): 23 pairs.
NGINX_PAIRS = ((b"QUERY_STRING", b""), (b"REQUEST_METHOD", b"GET"), (b"CONTENT_TYPE", b""),
               (b"CONTENT_LENGTH", b""), (b"SCRIPT_NAME", b"/cgi-bin/wapdeck.cgi"),
               (b"REQUEST_URI", b"/cgi-bin/wapdeck.cgi/main"),
               (b"DOCUMENT_URI", b"/cgi-bin/wapdeck.cgi/main"),
               (b"DOCUMENT_ROOT", b"/usr/share/nginx/html"), (b"SERVER_PROTOCOL", b"HTTP/1.1"),
               (b"REQUEST_SCHEME", b"http"), (b"GATEWAY_INTERFACE", b"CGI/1.1"),
               (b"SERVER_SOFTWARE", b"nginx/1.22.1"), (b"REMOTE_ADDR", b"127.0.0.1"),
               (b"REMOTE_PORT", b"52814"), (b"REMOTE_USER", b""), (b"SERVER_ADDR", b"127.0.0.1"),
               (b"SERVER_PORT", b"18800"), (b"SERVER_NAME", b"localhost"),
               (b"REDIRECT_STATUS", b"200"), (b"HTTP_HOST", b"127.0.0.1"),
               (b"SCRIPT_FILENAME", b"/usr/lib/cgi-bin/wapdeck.cgi"), (b"PATH_INFO", b"/main"),
               (b"HTTP_USER_AGENT", b"wrk"))


def fcgi_record(kind, content, request_id=1):
    return struct.pack(">BBHHBx", 1, kind, request_id, len(content), 0) + content


def fcgi_stream(kind, content):
    """A stream in records of at most 65,535 bytes, then its empty closing record."""
    return b"".join(fcgi_record(kind, content[at:at + 65535])
                    for at in range(0, len(content), 65535)) + fcgi_record(kind, b"")


def fcgi_length(length):
    return bytes([length]) if length < 128 else struct.pack(">I", length | 0x80000000)


def fcgi_pair(name, value):
    return fcgi_length(len(name)) + fcgi_length(len(value)) + name + value


def fcgi_request(pairs=CGI_PAIRS, body=b"", flags=KEEP_CONN):
    """One whole request: BEGIN_REQUEST, the PARAMS and STDIN streams."""
    return (fcgi_record(BEGIN_REQUEST, struct.pack(">HB5x", RESPONDER, flags))
            + fcgi_stream(PARAMS, b"".join(fcgi_pair(n, v) for n, v in pairs))
            + fcgi_stream(STDIN, body))


END_OF_ANSWER = fcgi_record(END_REQUEST, bytes(8))


def listening_socket(path):
    listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    listener.bind(path)
    listener.listen(1024)
    return listener


def stdout_of(records):
    out, at = b"", 0
    while at < len(records):
        _, kind, _, length, padding = struct.unpack(">BBHHB", records[at:at + 7])
        if kind == STDOUT:
            out += records[at + 8:at + 8 + length]
        at += 8 + length + padding
    return out


def replace_section(path, name, text):
    """Puts text between the file's markers of that name, or at its end with them."""
    content = open(path).read()
    start, end = f"<!-- {name}:start -->\n", f"<!-- {name}:end -->"
    if start in content:
        content = re.sub(re.escape(start) + ".*?" + re.escape(end),
                         lambda m: start + text + end, content, flags=re.S)
    else:
        content = content.rstrip("\n") + "\n\n" + start + text + end + "\n"
    open(path, "w").write(content)


def publish(path, name, title, lines, log=""):
    """Writes a section of RESULTS.md: its title, its lines, and the first lines the responders
    wrote to standard error, if any; prints it too."""
    if log.strip():
        lines = lines + ["", "What the responders wrote to standard error:", "", "```",
                         *log.strip().splitlines()[:20], "```"]
    table = "\n".join(lines) + "\n"
    replace_section(path, name, f"## {title}\n\n" + table)
    print(table)
