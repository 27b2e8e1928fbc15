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
  using TTagReplaceEvent =
      std::function<void(TEventSource& Sender, ByteView Name, const std::vector<ByteString>& Params,
                         ByteString& Replacement)>;

  // The template text with its tags replaced. Throws ETemplateFileError, naming the file and the
  // system's reason, when HTMLFile is set and cannot be opened or read; a failure of OnHTMLTag
  // passes through as it is. Either way nothing of the producer changes, and it may be asked again.
  ByteString Content() override;

  std::vector<ByteString> HTMLDoc;
  ByteString HTMLFile;
  // Drop the double quotes around parameter values before they reach OnHTMLTag.
  bool StripParamQuotes = true;
  TTagReplaceEvent OnHTMLTag;

 private:
  ByteString TemplateText() const;
  ByteString TagReplacement(ByteView tag);
};
