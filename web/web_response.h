#pragma once

#include <cstdint>

#include "web/bytes.h"
#include "web/web_request.h"

// The response record. Setting Content keeps ContentLength at its byte length; Send writes the
// record out in the form of the server exchange it belongs to.
class TWebResponse {
 public:
  TWebResponse(const TWebResponse&) = delete;
  TWebResponse& operator=(const TWebResponse&) = delete;
  virtual ~TWebResponse() = default;

  const TWebRequest& Request() const { return request_; }

  const ByteString& Content() const { return content_; }
  void SetContent(ByteString content) {
    content_ = std::move(content);
    ContentLength = static_cast<std::int32_t>(content_.size());
  }

  virtual void Send() = 0;

  std::int32_t StatusCode = 200;
  ByteString ReasonPhrase = "OK";
  ByteString ContentType = "text/html";
  std::int32_t ContentLength = 0;
  bool Sent = false;

 protected:
  explicit TWebResponse(const TWebRequest& request) : request_(request) {}

 private:
  const TWebRequest& request_;
  ByteString content_;
};
