#pragma once

#include "gateway/cgi_request.h"
#include "gateway/system.h"
#include "web/web_response.h"

// The response record of a CGI exchange, written to standard output as a header block and a body.
class TCGIResponse final : public TWebResponse {
 public:
  TCGIResponse(const TCGIRequest& request, TSystem& system)
      : TWebResponse(request), system_(system) {}

  // The header block in one write (none when the request names no protocol), then the body in one
  // more; an empty body is not written.
  void Send() override;

 private:
  TSystem& system_;
};
