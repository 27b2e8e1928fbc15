#include "web/web_request.h"

#include "web/content_length.h"

std::int32_t TWebRequest::ContentLength() const {
  return ParseContentLength(GetFieldByName(kContentLength));
}
