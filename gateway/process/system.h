#pragma once

#include "web/bytes.h"

// A responder's listening socket and, for its start line, where it came from.
struct TListener {
  int Descriptor = -1;
  ByteString Origin;  // "descriptor 0 (a web server's socket)", say
};

// The process's services to the program: its environment, its signals and streams set up, the
// buffered text stream, the error log, the seccomp filter, and how it was started. With the
// standard-streams exchange beside it, this is all a CGI request touches of the operating
// system, so that tests put fakes in its place. A FastCGI responder's event loop and worker
// supervisor own their descriptors, processes and signals themselves.
class TSystem {
 public:
  TSystem() = default;
  TSystem(const TSystem&) = delete;
  TSystem& operator=(const TSystem&) = delete;
  virtual ~TSystem() = default;

  // The value of a variable of the process's environment; empty when it is absent.
  virtual ByteView GetEnv(const char* name) const = 0;
  virtual bool HasEnv(const char* name) const = 0;

  // Makes a vanished reader show as a failed write instead of ending the process; called once,
  // before anything is read or written. Throws ESystemError with the system's reason when the
  // process cannot be set up so; nothing has been read or written then.
  virtual void PrepareStreams() = 0;

  // Writes through the buffered standard text stream, flushed at process exit.
  virtual void WriteText(ByteView text) = 0;

  // Writes one line to standard error, which web servers put into their error log; control
  // bytes in `text` become spaces, so a line can never be split or forged. A log reader that
  // stalls delays it by at most kLogWaitMs, and then the line is dropped.
  virtual void WriteLog(ByteView text) = 0;
  static constexpr int kLogWaitMs = 100;

  // Confines a CGI process to reading its input, writing its answer and exiting; called before
  // anything of the request is read. Throws ESystemError when the kernel refuses, so that the
  // request fails closed with the status-500 answer.
  virtual void EnterSandbox() = 0;
  // Confines a FastCGI responder, once its socket, event loop and signals are set up, to serving
  // connections on `listener`: no file, no program, no socket of its own. Throws ESystemError
  // when the kernel refuses, and then the process must not serve.
  virtual void EnterResponderSandbox(int listener) = 0;
  // Whether this build confines itself at all (the sanitizers' builds do not).
  virtual bool HasSandbox() const = 0;

  // Whether the program was started as a FastCGI responder: systemd passed sockets to this very
  // process, descriptor 0 is a listening socket, or WAPDECK_LISTEN names an address; otherwise
  // this is a CGI request.
  virtual bool StartedAsResponder() const = 0;
  // The listening socket of a responder: the one socket systemd passed as 3, else descriptor 0,
  // else one bound to WAPDECK_LISTEN's address (a socket handed over wins, as under other
  // servers' socket activation). Throws ESystemError when systemd's variables name this process
  // but do not hand it exactly one listening socket, when WAPDECK_LISTEN breaks its rule (even
  // while a socket handed over is used), or when its address cannot be bound.
  virtual TListener FastCGIListener() const = 0;
};
