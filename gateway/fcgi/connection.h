#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "gateway/exchange.h"
#include "gateway/fcgi/protocol.h"
#include "web/bytes.h"
#include "web/web_request.h"

// Answers one complete request: reads it from the exchange and writes the whole answer to it.
class TFCGIResponder {
 public:
  TFCGIResponder() = default;
  TFCGIResponder(const TFCGIResponder&) = delete;
  TFCGIResponder& operator=(const TFCGIResponder&) = delete;
  virtual ~TFCGIResponder() = default;

  // True when the answer is the module's, false when it is the status-500 answer. Throws only
  // when not even the status-500 answer could be written (out of memory).
  virtual bool AnswerRequest(TExchange& exchange) = 0;

  // The request variables an answer reads, at most TFCGIPairs::kNotedMost, and what each is when
  // a request lacks it: a connection locates them while it decodes a request's pairs. Asked once,
  // when a connection is made; what it names must live as long as the responder.
  virtual std::span<const TNotedVariable> Variables() const { return kRecordVariables; }

 protected:
  // The request record's own, with no fallback.
  static constexpr auto kRecordVariables = WithoutFallback(TWebRequest::kViewedVariables);
};

// What a responder process has done, for its status and stop lines.
struct TFCGITally {
  std::uint64_t Answered = 0;      // requests answered, the status-500 answers included
  std::uint64_t ServerErrors = 0;  // status-500 answers
};

// One transport connection of a FastCGI responder, as a state machine over bytes: the bytes the
// web server sent go in, the bytes to send back come out, and the connection says when it is to
// be closed. It serves one request at a time (FCGI_MPXS_CONNS is "0"). Nothing a peer sends makes
// it hold more than its bounds: one record being received and the input that arrived with it,
// kParamsBound bytes of pairs, kContentBound bytes of body and about kOutputMark
// bytes of answers. Between requests it gives back whatever a large request made it hold.
class TFCGIConnection {
 public:
  // The pairs of one request, names and values together. Web servers send a few kilobytes; the
  // bound lies far above what any of them passes by default (header limits of 8 to 64 KiB), and it
  // keeps what a connection can make the process hold small and fixed.
  static constexpr std::size_t kParamsBound = std::size_t{256} << 10;
  // Answers are not taken further while this much output waits for a peer that does not read.
  static constexpr std::size_t kOutputMark = std::size_t{64} << 10;

  // csClosing: close once the output is sent (the request asked so, or shutdown). csBroken: close
  // once the answers completed before are sent; Violation() says what went wrong and PeerAtFault()
  // on which side.
  enum TState { csOpen, csClosing, csBroken };

  // `maxConnections` is what FCGI_MAX_CONNS and FCGI_MAX_REQS answer; `tally` counts the answers.
  TFCGIConnection(TFCGIResponder& responder, std::size_t maxConnections, TFCGITally& tally)
      : responder_(responder),
        maxConnections_(maxConnections),
        tally_(tally),
        pairs_(responder.Variables()) {}

  // Takes bytes as they arrived, in any cut, and answers every request they complete. Running out
  // of memory ends this connection alone: its request gets the status-500 answer if that still
  // fits, and the connection is broken on the responder's side.
  void Receive(ByteView bytes) noexcept;
  // The bytes waiting to be sent; Delivered drops the first `count` of them once they are written,
  // and goes on with input held back while the output was over its mark.
  ByteView Output() const { return {output_.data() + outputSent_, output_.size() - outputSent_}; }
  void Delivered(std::size_t count) noexcept;

  TState State() const { return state_; }
  const ByteString& Violation() const { return violation_; }
  bool PeerAtFault() const { return peerAtFault_; }
  // Whether to read more now: not while answers wait beyond the mark or the connection ends.
  bool WantsInput() const { return state_ == csOpen && Output().size() < kOutputMark; }
  // Between requests with nothing half-received and nothing to send: a peer's kept connection.
  bool Idle() const { return id_ == 0 && input_.empty() && Output().empty(); }
  // The bytes this connection holds in its buffers.
  std::size_t Buffered() const {
    return input_.capacity() + output_.capacity() + params_.capacity() + body_.capacity();
  }
  // Gives back every buffer an idle connection keeps for its next request, so that it holds
  // nothing while memory is short; does nothing to a connection that is not idle.
  void GiveBack() noexcept;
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
  void AddParams(ByteView content);
  void EndParams();
  void Answer();
  void EndRequest(std::uint16_t id, std::uint8_t status, bool keepConn);
  void Break(ByteString violation, bool peerAtFault = true);
  void Fail() noexcept;
  void ReleaseRequest() noexcept;

  TFCGIResponder& responder_;
  const std::size_t maxConnections_;
  TFCGITally& tally_;
  TState state_ = csOpen;
  bool shuttingDown_ = false;
  bool peerAtFault_ = true;
  ByteString violation_;

  ByteString input_;  // received bytes not yet taken as records
  ByteString output_;
  std::size_t outputSent_ = 0;

  // The request in progress; id 0 when there is none.
  std::uint16_t id_ = 0;
  bool keepConn_ = false;
  bool paramsEnded_ = false;
  bool stdinEnded_ = false;
  ByteString params_;
  // The pairs of params_, decoded once the PARAMS stream has ended. Its size is fixed, so that
  // however many pairs a request has, they cost only their bytes.
  TFCGIPairs pairs_;
  ByteString body_;
};
