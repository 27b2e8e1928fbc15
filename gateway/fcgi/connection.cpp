#include "gateway/fcgi/connection.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "gateway/cgi_request.h"
#include "gateway/fcgi/protocol.h"
#include "gateway/server_error.h"
#include "web/exception.h"

namespace {

// One request as its records carried it: its pairs as the variables, its STDIN stream as the
// input, held whole for the request record, and its STDOUT stream as the output, appended to the
// connection's output as records.
class TFCGIExchange final : public TExchange {
 public:
  TFCGIExchange(const TFCGIPairs& pairs, ByteString& input, ByteString& output, std::uint16_t id)
      : pairs_(pairs), input_(input), output_(output), id_(id) {}

  ByteView GetEnv(const char* name) const override {
    return pairs_.Find(name).value_or(ByteView());
  }
  bool HasEnv(const char* name) const override { return pairs_.Find(name).has_value(); }

  long ReadInput(char* buffer, std::size_t size) override {
    const std::size_t count = std::min(size, input_.size() - read_);
    std::memcpy(buffer, input_.data() + read_, count);
    read_ += count;
    return static_cast<long>(count);
  }
  const ByteString* HeldInput(std::size_t length) override {
    // What a read would not reach is never read: it goes, so that the record sees what reads see.
    if (input_.size() > length) input_.resize(length);
    return &input_;
  }

  // A write right after this request's last STDOUT record goes into it while it has room: the
  // header block and the body leave in one record.
  long WriteOutput(const char* bytes, std::size_t size) override {
    ByteView rest(bytes, size);
    if (written_ == output_.size() && written_ != 0) rest = ExtendRecord(output_, record_, rest);
    if (!rest.empty()) record_ = AppendStream(output_, frStdout, id_, rest);
    written_ = output_.size();
    return static_cast<long>(size);
  }

 private:
  const TFCGIPairs& pairs_;
  ByteString& input_;
  std::size_t read_ = 0;
  ByteString& output_;
  std::uint16_t id_;
  std::size_t record_ = 0;   // where the last STDOUT record written begins
  std::size_t written_ = 0;  // where output_ ended after the last write; 0 before the first
};

// What a buffer keeps between requests: enough for a web server's usual request, so that the
// next one allocates nothing, and no more, so that one large request costs only while it lasts.
constexpr std::size_t kKeptCapacity = std::size_t{16} << 10;

template <class TBuffer>
void Release(TBuffer& buffer) noexcept {
  if (buffer.capacity() * sizeof(typename TBuffer::value_type) > kKeptCapacity) {
    TBuffer().swap(buffer);
  } else {
    buffer.clear();
  }
}

void Erase(ByteString& buffer, std::size_t count) noexcept {
  if (count == buffer.size()) {
    Release(buffer);
  } else {
    buffer.erase(0, count);
  }
}

}  // namespace

void TFCGIConnection::Receive(ByteView bytes) noexcept {
  if (state_ != csOpen) return;
  try {
    if (input_.empty()) {
      // Whole records are taken straight from what arrived; only a cut record's start is copied.
      const std::size_t used = Take(bytes);
      if (state_ != csBroken && used < bytes.size()) input_.assign(bytes.substr(used));
      return;
    }
    input_.append(bytes);
    Erase(input_, Take(input_));
  } catch (...) {
    Fail();
  }
}

void TFCGIConnection::Delivered(std::size_t count) noexcept {
  outputSent_ += count;
  // A peer that always leaves a little unread must not make the sent bytes pile up in front.
  if (outputSent_ == output_.size() || outputSent_ >= kOutputMark) {
    Erase(output_, outputSent_);
    outputSent_ = 0;
  }
  if (state_ != csOpen || input_.empty()) return;
  try {
    Erase(input_, Take(input_));
  } catch (...) {
    Fail();
  }
}

void TFCGIConnection::GiveBack() noexcept {
  if (!Idle()) return;
  ByteString().swap(input_);
  ByteString().swap(output_);
  outputSent_ = 0;
  ByteString().swap(params_);
  pairs_.Clear();
  ByteString().swap(body_);
}

void TFCGIConnection::Shutdown() {
  shuttingDown_ = true;
  if (id_ == 0 && state_ == csOpen) state_ = csClosing;
}

void TFCGIConnection::EndOfInput() {
  if (state_ != csOpen) return;
  const bool cut = !input_.empty() && (input_.size() < kFCGIHeaderSize ||
                                       input_.size() < ParseHeader(input_).RecordSize());
  if (cut) {
    Break("the connection ended inside a record");
  } else {
    state_ = csClosing;
  }
}

std::size_t TFCGIConnection::Take(ByteView bytes) {
  std::size_t at = 0;
  while (state_ == csOpen && Output().size() < kOutputMark &&
         bytes.size() - at >= kFCGIHeaderSize) {
    const TFCGIHeader header = ParseHeader(bytes.substr(at));
    if (header.Version != kFCGIVersion) {
      Break("a record of version " + std::to_string(header.Version));
      break;
    }
    if (bytes.size() - at < header.RecordSize()) break;
    HandleRecord(header.Type, header.RequestId,
                 bytes.substr(at + kFCGIHeaderSize, header.ContentLength));
    at += header.RecordSize();
  }
  return at;
}

void TFCGIConnection::HandleRecord(std::uint8_t type, std::uint16_t id, ByteView content) {
  if (id == 0) {
    HandleManagement(type, content);
  } else if (type == frBeginRequest) {
    Begin(id, content);
  } else if (id != id_) {
    // Another request's, or one already answered whose body is still arriving: nothing to do.
  } else if (type == frAbortRequest) {
    EndRequest(id_, fpRequestComplete, keepConn_);
  } else if (type == frParams && !paramsEnded_) {
    if (content.empty()) {
      EndParams();
    } else {
      AddParams(content);
    }
    if (state_ == csBroken) return;
  } else if (type == frStdin && !stdinEnded_) {
    if (content.empty()) stdinEnded_ = true;
    // Like a CGI request's, the body is taken to its end and kept up to the bound.
    if (!content.empty()) {
      body_.append(content.substr(0, TCGIRequest::kContentBound - body_.size()));
    }
  }
  // Further record types (DATA, or anything a web server has no business sending) are skipped.
  if (id_ != 0 && paramsEnded_ && stdinEnded_) Answer();
}

void TFCGIConnection::HandleManagement(std::uint8_t type, ByteView content) {
  if (type != frGetValues) {
    char body[8] = {static_cast<char>(type), 0, 0, 0, 0, 0, 0, 0};
    AppendRecord(output_, frUnknownType, 0, ByteView(body, sizeof body));
    return;
  }
  const std::string connections = std::to_string(maxConnections_);
  const std::pair<ByteView, ByteView> known[] = {
      {"FCGI_MAX_CONNS", connections}, {"FCGI_MAX_REQS", connections}, {"FCGI_MPXS_CONNS", "0"}};
  bool answered[std::size(known)] = {};
  ByteString result;
  const bool whole = DecodePairs(content, [&](ByteView name, ByteView) {
    for (std::size_t i = 0; i < std::size(known); ++i) {
      if (name == known[i].first && !answered[i]) {
        answered[i] = true;
        AppendPair(result, known[i].first, known[i].second);
      }
    }
  });
  if (!whole) {
    Break("a name-value pair runs past the end of its GET_VALUES record");
    return;
  }
  AppendRecord(output_, frGetValuesResult, 0, result);
}

void TFCGIConnection::Begin(std::uint16_t id, ByteView content) {
  if (content.size() != 8) {
    Break("a BEGIN_REQUEST body of " + std::to_string(content.size()) + " bytes");
    return;
  }
  if (id == id_) {
    Break("a second BEGIN_REQUEST for request " + std::to_string(id));
    return;
  }
  const auto role = static_cast<std::uint16_t>(static_cast<std::uint8_t>(content[0]) << 8 |
                                               static_cast<std::uint8_t>(content[1]));
  const bool keepConn = (static_cast<std::uint8_t>(content[2]) & kFCGIKeepConn) != 0;
  if (id_ != 0) {
    // The one in progress goes on; this one is refused, and its records will be skipped.
    AppendEndRequest(output_, id, fpCantMpxConn);
  } else if (role != fcResponder) {
    EndRequest(id, fpUnknownRole, keepConn);
  } else {
    id_ = id;
    keepConn_ = keepConn;
  }
}

void TFCGIConnection::AddParams(ByteView content) {
  if (content.size() > kParamsBound - params_.size()) {
    Break("the PARAMS stream is longer than " + std::to_string(kParamsBound) + " bytes");
  } else {
    params_.append(content);
  }
}

void TFCGIConnection::EndParams() {
  paramsEnded_ = true;
  if (!pairs_.Decode(params_)) Break("a name-value pair runs past the end of its PARAMS stream");
}

void TFCGIConnection::Answer() {
  // An answer that cannot be finished is taken back whole: the peer gets complete answers only.
  const std::size_t mark = output_.size();
  bool moduleAnswer = false;
  try {
    TFCGIExchange exchange(pairs_, body_, output_, id_);
    moduleAnswer = responder_.AnswerRequest(exchange);
    AppendRecord(output_, frStdout, id_, {});
  } catch (...) {
    output_.resize(mark);
    throw;
  }
  ++tally_.Answered;
  if (!moduleAnswer) ++tally_.ServerErrors;
  EndRequest(id_, fpRequestComplete, keepConn_);
}

void TFCGIConnection::EndRequest(std::uint16_t id, std::uint8_t status, bool keepConn) {
  AppendEndRequest(output_, id, static_cast<TFCGIProtocolStatus>(status));
  if (id == id_) ReleaseRequest();
  if (!keepConn || shuttingDown_) state_ = csClosing;
}

void TFCGIConnection::ReleaseRequest() noexcept {
  id_ = 0;
  paramsEnded_ = stdinEnded_ = false;
  pairs_.Clear();
  Release(params_);
  Release(body_);
}

void TFCGIConnection::Break(ByteString violation, bool peerAtFault) {
  state_ = csBroken;
  peerAtFault_ = peerAtFault;
  violation_ = std::move(violation);
}

void TFCGIConnection::Fail() noexcept {
  // The responder itself failed (out of memory): what it holds for the request goes first, so
  // that the status-500 answer has room; if even that does not fit, the peer gets nothing more.
  const std::uint16_t id = id_;
  ReleaseRequest();
  Release(input_);
  state_ = csBroken;
  peerAtFault_ = false;
  violation_.clear();
  const std::size_t mark = output_.size();
  try {
    const TFailure failure = CurrentFailure();
    violation_ = failure.ClassName + ": " + failure.Message;
    if (id == 0) return;
    const TFCGIPairs noPairs({});
    ByteString noInput;
    TFCGIExchange exchange(noPairs, noInput, output_, id);
    WriteServerError(exchange, failure.ClassName, failure.Message);
    AppendRecord(output_, frStdout, id, {});
    AppendEndRequest(output_, id, fpRequestComplete);
    ++tally_.Answered;
    ++tally_.ServerErrors;
  } catch (...) {
    output_.resize(mark);
  }
}
