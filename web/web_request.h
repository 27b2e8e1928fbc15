#pragma once

#include <array>
#include <cstdint>

#include "web/bytes.h"
#include "web/method_type.h"

// The request record. MethodType and Content are fixed when the record is created; the other
// fields are views of the request's environment, read anew at every access.
class TWebRequest {
 public:
  TWebRequest(const TWebRequest&) = delete;
  TWebRequest& operator=(const TWebRequest&) = delete;
  virtual ~TWebRequest() = default;

  TMethodType MethodType() const { return methodType_; }
  const ByteString& Content() const { return held_ != nullptr ? *held_ : content_; }

  ByteView RequestMethod() const { return GetFieldByName("REQUEST_METHOD"); }
  ByteView PathInfo() const { return GetFieldByName("PATH_INFO"); }
  ByteView ServerProtocol() const { return GetFieldByName("SERVER_PROTOCOL"); }
  // The declared body length as an integer, -1 when absent or malformed.
  std::int32_t ContentLength() const;

  // Any request variable by name, empty when it has none; the views above are read through it.
  virtual ByteView GetFieldByName(const char* name) const = 0;

  // The variables the views above read.
  static constexpr std::array<const char*, 5> kViewedVariables = {
      "REQUEST_METHOD", "PATH_INFO", "SERVER_PROTOCOL", "HTTP_CONTENT_LENGTH", "CONTENT_LENGTH"};

 protected:
  TWebRequest() = default;

  TMethodType methodType_ = mtAny;
  // The body: the record's own, or, when set, bytes its exchange holds for the whole cycle.
  ByteString content_;
  const ByteString* held_ = nullptr;
};
