#pragma once

#include <cstddef>

#include "gateway/exchange.h"
#include "web/web_request.h"

// The request record of a CGI exchange: the method classified and the body read when the record
// is created, every other field read from the exchange's variables at each access. A FastCGI
// responder receives CGI's variables and input in records (FastCGI 1.0, section 6.2), so the same
// record serves it over the request's transmitted pairs and input stream.
class TCGIRequest final : public TWebRequest {
 public:
  // Bytes of the body kept in Content. Nothing in this system reads the body, so the bound only
  // caps memory: the body is still read to its declared end, since web servers treat input left
  // unread as a broken exchange. 1 MiB is far above what any handset posts through a WAP gateway
  // and far below what would matter to a machine running many of these processes at once.
  static constexpr std::size_t kContentBound = std::size_t{1} << 20;

  explicit TCGIRequest(TExchange& exchange);

  // A variable beginning with "HTTP_" falls back to the name without that prefix.
  ByteView GetFieldByName(const char* name) const override;

 private:
  TExchange& exchange_;
};

// "GET", "PUT", "POST" or "HEAD" in any ASCII case, as a whole; anything else is mtAny.
TMethodType ClassifyMethod(ByteView method);
