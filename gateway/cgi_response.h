#pragma once

#include "gateway/exchange.h"
#include "web/web_response.h"

// The response record of a CGI exchange, written to the exchange's output as a header block and a
// body: standard output under CGI, the request's output stream under FastCGI.
class TCGIResponse final : public TWebResponse {
 public:
  TCGIResponse(const TWebRequest& request, TExchange& exchange)
      : TWebResponse(request), exchange_(exchange) {}

  // The header block in one write (none when the request names no protocol), then the body in one
  // more; an empty body is not written. A failed write drops the rest of the answer unreported
  // (see WriteAll), and Sent is set all the same.
  void Send() override;

 private:
  TExchange& exchange_;
};
