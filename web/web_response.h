#pragma once

#include <cstdint>

#include "web/bytes.h"
#include "web/shared_bytes.h"
#include "web/web_request.h"

// The response record. Setting Content keeps ContentLength at its byte length. Its texts are
// shared bytes: a literal or a producer's kept content is taken without a copy.
class TWebResponse {
 public:
  TWebResponse(const TWebResponse&) = delete;
  TWebResponse& operator=(const TWebResponse&) = delete;
  virtual ~TWebResponse() = default;

  const TWebRequest& Request() const { return request_; }

  const TSharedBytes& Content() const { return content_; }
  void SetContent(TSharedBytes content) {
    content_ = std::move(content);
    ContentLength = static_cast<std::int32_t>(content_.size());
  }

  // Writes the record out in the form of the server exchange it belongs to, then sets Sent.
  // Nothing stops a second call, which writes the answer again: the request cycle sends only while
  // Sent is false. Sent means that Send ran to its end, not that the reader took every byte: a
  // write the exchange cannot complete is dropped and Sent is set all the same. A failure thrown
  // on the way passes through and leaves Sent false.
  virtual void Send() = 0;

  std::int32_t StatusCode = 200;
  TSharedBytes ReasonPhrase = "OK";
  TSharedBytes ContentType = "text/html";
  std::int32_t ContentLength = 0;
  bool Sent = false;

 protected:
  explicit TWebResponse(const TWebRequest& request) : request_(request) {}

 private:
  const TWebRequest& request_;
  TSharedBytes content_;
};
