#pragma once

#include <functional>
#include <vector>

#include "module/content_producer.h"
#include "web/bytes.h"

// Produces content from a template: the file HTMLFile when it is set, else the lines of HTMLDoc,
// each followed by CR LF. A transparent tag "<#name params>" is replaced by what OnHTMLTag sets,
// and by nothing without a handler.
class TPageProducer : public TCustomContentProducer {
 public:
  using THTMLTagEvent =
      std::function<void(TObject& Sender, ByteView TagName,
                         const std::vector<ByteString>& TagParams, ByteString& ReplaceText)>;

  ByteString Content() override;

  std::vector<ByteString> HTMLDoc;
  ByteString HTMLFile;
  // Drop the double quotes around parameter values before they reach OnHTMLTag.
  bool StripParamQuotes = true;
  THTMLTagEvent OnHTMLTag;

 private:
  ByteString TemplateText() const;
  ByteString TagReplacement(ByteView tag);
};
