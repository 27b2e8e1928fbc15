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

  ByteView RequestMethod() const { return GetFieldByName(kRequestMethod); }
  ByteView PathInfo() const { return GetFieldByName(kPathInfo); }
  ByteView ServerProtocol() const { return GetFieldByName(kServerProtocol); }
  // The declared body length as an integer, -1 when absent or malformed.
  std::int32_t ContentLength() const;

  // Any request variable by name, empty when it has none; the views above are read through it.
  virtual ByteView GetFieldByName(const char* name) const = 0;

  // The names of the variables the views read, each one object, so that an exchange can know
  // them by their address before it compares bytes; the last is where the "HTTP_" rule falls back.
  static constexpr char kRequestMethod[] = "REQUEST_METHOD";
  static constexpr char kPathInfo[] = "PATH_INFO";
  static constexpr char kServerProtocol[] = "SERVER_PROTOCOL";
  static constexpr char kContentLength[] = "HTTP_CONTENT_LENGTH";
  static constexpr std::array<const char*, 5> kViewedVariables = {
      kRequestMethod, kPathInfo, kServerProtocol, kContentLength, kContentLength + 5};

 protected:
  TWebRequest() = default;

  TMethodType methodType_ = mtAny;
  // The body: the record's own, or, when set, bytes its exchange holds for the whole cycle.
  ByteString content_;
  const ByteString* held_ = nullptr;
};
