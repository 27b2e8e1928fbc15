#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <utility>
#include <vector>

#include "module/content_producer.h"
#include "web/bytes.h"

// The lines of a template. Every change counts, so that what was produced from them can be kept
// until they change.
class TTemplateLines {
 public:
  TTemplateLines& operator=(std::vector<ByteString> lines) {
    lines_ = std::move(lines);
    ++version_;
    return *this;
  }
  TTemplateLines& operator=(std::initializer_list<ByteString> lines) {
    return *this = std::vector<ByteString>(lines);
  }
  template <class Iterator>
  void assign(Iterator first, Iterator last) {
    *this = std::vector<ByteString>(first, last);
  }
  void push_back(ByteString line) {
    lines_.push_back(std::move(line));
    ++version_;
  }

  const ByteString& back() const { return lines_.back(); }
  auto begin() const { return lines_.begin(); }
  auto end() const { return lines_.end(); }
  // Changes with every change of the lines.
  std::uint64_t Version() const { return version_; }

 private:
  std::vector<ByteString> lines_;
  std::uint64_t version_ = 0;
};

// Produces content from a template: the file HTMLFile when it is set, else the lines of HTMLDoc,
// each followed by CR LF. A transparent tag "<#name params>" is replaced by what OnHTMLTag sets,
// and by nothing without a handler. What the lines of HTMLDoc give without a handler depends on
// them alone: it is produced once and kept until HTMLDoc changes.
class TPageProducer : public TCustomContentProducer {
 public:
  using TTagReplaceEvent =
      std::function<void(TEventSource& Sender, ByteView Name, const std::vector<ByteString>& Params,
                         ByteString& Replacement)>;

  // The template text with its tags replaced. Throws ETemplateFileError, naming the file and the
  // system's reason, when HTMLFile is set and cannot be opened or read; a failure of OnHTMLTag
  // passes through as it is. Either way nothing of the producer changes, and it may be asked again.
  TSharedBytes Content() override;

  TTemplateLines HTMLDoc;
  ByteString HTMLFile;
  // Drop the double quotes around parameter values before they reach OnHTMLTag.
  bool StripParamQuotes = true;
  TTagReplaceEvent OnHTMLTag;

 private:
  ByteString Produce();
  ByteString TemplateText() const;
  ByteString TagReplacement(ByteView tag);

  // The content of HTMLDoc at version keptVersion_, without a handler; empty before the first.
  TSharedBytes kept_;
  std::uint64_t keptVersion_ = 0;
};
