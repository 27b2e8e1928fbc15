#pragma once

#include <memory>

#include "gateway/exchange.h"
#include "gateway/header_block.h"
#include "web/web_response.h"

// The response record of a CGI exchange, written to the exchange's output as a header block and a
// body: standard output under CGI, the request's output stream under FastCGI.
class TCGIResponse final : public TWebResponse {
 public:
  TCGIResponse(const TWebRequest& request, TExchange& exchange)
      : TWebResponse(request),
        exchange_(exchange),
        ownBlock_(std::make_unique<THeaderBlock>()),
        block_(*ownBlock_) {}
  // The same, writing its header block through `kept`, which outlives it and keeps the block for
  // the answers after it.
  TCGIResponse(const TWebRequest& request, TExchange& exchange, THeaderBlock& kept)
      : TWebResponse(request), exchange_(exchange), block_(kept) {}

  // The header block in one write (none when the request names no protocol), then the body in one
  // more; an empty body is not written. A failed write drops the rest of the answer unreported
  // (see WriteAll), and Sent is set all the same.
  void Send() override;

 private:
  TExchange& exchange_;
  std::unique_ptr<THeaderBlock> ownBlock_;  // when no block is kept for it
  THeaderBlock& block_;
};
