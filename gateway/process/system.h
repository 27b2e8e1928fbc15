#pragma once

#include "gateway/exchange.h"
#include "web/bytes.h"

// The one seam between the program and the operating system: as an exchange, the process's
// environment and its raw standard input and output; besides, the buffered text stream, the
// error log and the socket a FastCGI web server may have handed over. Tests put fakes in its
// place.
class TSystem : public TExchange {
 public:
  // Makes a vanished reader show as a failed write instead of ending the process; called once,
  // before anything is read or written. Throws ESystemError with the system's reason when the
  // process cannot be set up so; nothing has been read or written then.
  virtual void PrepareStreams() = 0;

  // Writes through the buffered standard text stream, flushed at process exit.
  virtual void WriteText(ByteView text) = 0;

  // Writes one line to standard error, which web servers put into their error log; control
  // bytes in `text` become spaces, so a line can never be split or forged. A log reader that
  // stalls delays it by at most kLogWait, and then the line is dropped.
  virtual void WriteLog(ByteView text) = 0;
  static constexpr int kLogWaitMs = 100;

  // Confines a FastCGI responder, once its socket, event loop and signals are set up, to serving
  // connections on `listener`: no file, no program, no socket of its own. Throws ESystemError
  // when the kernel refuses, and then the process must not serve.
  virtual void EnterResponderSandbox(int listener) = 0;
  // Whether this build confines itself at all (the sanitizers' builds do not).
  virtual bool HasSandbox() const = 0;

  // Whether the program was started as a FastCGI responder: systemd passed sockets to this very
  // process, or descriptor 0 is a listening socket; otherwise this is a CGI request.
  virtual bool StartedAsResponder() const = 0;
  // The listening socket of a responder: descriptor 0, or the one socket systemd passed as 3.
  // Throws ESystemError when systemd's variables name this process but do not hand it exactly
  // one listening socket.
  virtual int FastCGIListener() const = 0;
};
