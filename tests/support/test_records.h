/*
 * An in-memory request and response: field lookups are answered from a map, and sending only
 * counts the call and marks the response as sent.
 */
#pragma once

#include <map>
#include <string>

#include "web/web_request.h"
#include "web/web_response.h"

// Records that stand alone, for dispatching without any server exchange.
class TestRequest final : public TWebRequest {
 public:
  TestRequest(TMethodType method, std::string pathInfo) {
    methodType_ = method;
    fields_["PATH_INFO"] = std::move(pathInfo);
  }

  void SetField(const std::string& name, std::string value) { fields_[name] = std::move(value); }

  // An absent field and one set to empty both read as an empty view. The view points into the map,
  // so setting that field again can invalidate it.
  ByteView GetFieldByName(const char* name) const override {
    const auto found = fields_.find(name);
    return found == fields_.end() ? ByteView() : ByteView(found->second);
  }

 private:
  std::map<std::string, std::string, std::less<>> fields_;
};

class TestResponse final : public TWebResponse {
 public:
  explicit TestResponse(const TWebRequest& request) : TWebResponse(request) {}
  void Send() override {
    ++sends;
    Sent = true;
  }
  int sends = 0;
};
