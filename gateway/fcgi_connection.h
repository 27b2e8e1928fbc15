#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include "gateway/exchange.h"
#include "web/bytes.h"

// Answers one complete request: reads it from the exchange and writes the whole answer to it.
class TFCGIResponder {
 public:
  TFCGIResponder() = default;
  TFCGIResponder(const TFCGIResponder&) = delete;
  TFCGIResponder& operator=(const TFCGIResponder&) = delete;
  virtual ~TFCGIResponder() = default;

  virtual void Serve(TExchange& exchange) = 0;
};

// One transport connection of a FastCGI responder, as a state machine over bytes: the bytes the
// web server sent go in, the bytes to send back come out, and the connection says when it is to
// be closed. It serves one request at a time (FCGI_MPXS_CONNS is "0"). Nothing a peer sends makes
// it hold more than its bounds: one record being received and the input that arrived with it,
// kParamsBound bytes of pairs, kContentBound bytes of body and about kOutputMark bytes of answers.
class TFCGIConnection {
 public:
  // The pairs of one request, names and values together. Web servers send a few kilobytes; the
  // bound lies far above what any of them passes by default (header limits of 8 to 64 KiB), and it
  // keeps what a connection can make the process hold small and fixed.
  static constexpr std::size_t kParamsBound = std::size_t{256} << 10;
  // Answers are not taken further while this much output waits for a peer that does not read.
  static constexpr std::size_t kOutputMark = std::size_t{64} << 10;

  enum TState { csOpen, csClosing, csBroken };

  // `maxConnections` is what FCGI_MAX_CONNS and FCGI_MAX_REQS answer.
  TFCGIConnection(TFCGIResponder& responder, std::size_t maxConnections)
      : responder_(responder), maxConnections_(maxConnections) {}

  // Takes bytes as they arrived, in any cut, and answers every request they complete.
  void Receive(ByteView bytes);
  // The bytes waiting to be sent; Sent drops the first `count` of them once they are written,
  // and goes on with input held back while the output was over its mark.
  ByteView Output() const { return ByteView(output_).substr(outputSent_); }
  void Sent(std::size_t count);

  // csClosing: close once the output is sent (the request asked so, or shutdown). csBroken: the
  // peer broke the protocol, Violation() says how; close at once.
  TState State() const { return state_; }
  const ByteString& Violation() const { return violation_; }
  // Whether to read more now: not while answers wait beyond the mark or the connection ends.
  bool WantsInput() const { return state_ == csOpen && Output().size() < kOutputMark; }
  // Ends the connection once the request in progress, if any, has been answered.
  void Shutdown();
  // The peer will send nothing more: the connection ends once its output is sent, and is broken
  // when the input stopped inside a record.
  void EndOfInput();

 private:
  std::size_t Take(ByteView bytes);
  void HandleRecord(std::uint8_t type, std::uint16_t id, ByteView content);
  void HandleManagement(std::uint8_t type, ByteView content);
  void Begin(std::uint16_t id, ByteView content);
  void Answer();
  void EndRequest(std::uint16_t id, std::uint8_t status, bool keepConn);
  void Break(ByteString violation);

  TFCGIResponder& responder_;
  const std::size_t maxConnections_;
  TState state_ = csOpen;
  bool shuttingDown_ = false;
  ByteString violation_;

  ByteString input_;  // received bytes not yet taken as records
  ByteString output_;
  std::size_t outputSent_ = 0;

  // The request in progress; id 0 when there is none. Its buffers keep their capacity from one
  // request to the next.
  std::uint16_t id_ = 0;
  bool keepConn_ = false;
  bool paramsEnded_ = false;
  bool stdinEnded_ = false;
  ByteString params_;
  std::vector<std::pair<ByteView, ByteView>> pairs_;  // views of params_
  ByteString body_;
};
