// A whole request cycle with the program's module, driven by a fuzzed environment, body and
// stream behaviour: the output is always the complete normal answer.
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "app/cgi_application.h"
#include "module/main_unit/MainUnit.h"
#include "tests/support/deck_answer.h"
#include "tests/support/deck_text.h"
#include "tests/support/fake_system.h"
#include "web/content_length.h"

namespace {

std::string ExpectedAnswer(bool withHeader) {
  return withHeader ? DeckAnswer(DeckText()) : DeckText();
}

// Short steps: what a healthy stream may do once waiting and signals are taken care of.
long StreamStep(std::uint8_t byte) { return 1 + byte / 4; }

}  // namespace

// Input: stream steps (up to the first NUL), then REQUEST_METHOD, PATH_INFO, SERVER_PROTOCOL and
// CONTENT_LENGTH, each ended by a NUL, then the body.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  std::string fields[5];
  std::size_t at = 0;
  for (std::string& field : fields) {
    const std::size_t end = input.find('\0', at);
    if (end == std::string::npos) return -1;
    field = input.substr(at, end - at);
    at = end + 1;
  }
  FakeSystem system;
  for (const char step : fields[0]) {
    system.writePlan.push_back(StreamStep(static_cast<std::uint8_t>(step)));
    system.readPlan.push_back(static_cast<std::uint8_t>(step) == 0xFF
                                  ? -EIO
                                  : StreamStep(static_cast<std::uint8_t>(step)));
  }
  const char* names[] = {"REQUEST_METHOD", "PATH_INFO", "SERVER_PROTOCOL", "CONTENT_LENGTH"};
  for (int i = 0; i < 4; ++i) {
    if (!fields[i + 1].empty()) system.env[names[i]] = fields[i + 1];
  }
  system.input = input.substr(at);

  {
    TCGIApplication application;
    application.RegisterModuleClass<TWebModule1>();
    application.Run(system, system);
  }
  if (system.output != ExpectedAnswer(!fields[3].empty())) std::abort();
  const std::int32_t declared = ParseContentLength(fields[4]);
  if (system.Consumed() > static_cast<std::size_t>(declared > 0 ? declared : 0)) std::abort();
  return 0;
}
