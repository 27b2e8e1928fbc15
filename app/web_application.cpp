#include "app/web_application.h"

#include "web/exception.h"

void TWebApplication::HandleRequest(const TWebRequest& request, TWebResponse& response) {
  if (moduleClass_ == nullptr) throw EWebModuleError("No web module class is registered");
  if (!module_) module_ = moduleClass_();
  if (module_->RouteRequest(request, response) && !response.Sent) response.Send();
}
