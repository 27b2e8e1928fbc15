// A FastCGI connection fed any bytes, in any cut, with its answers taken in any cut: whatever
// comes in, what goes out is whole records, and every request that is answered gets the
// program's complete answer, or is refused with no output at all.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <string>

#include "app/fcgi_application.h"
#include "gateway/cgi_request.h"
#include "gateway/fcgi/connection.h"
#include "module/main_unit/MainUnit.h"
#include "tests/support/deck_answer.h"
#include "tests/support/deck_text.h"
#include "tests/support/fake_system.h"
#include "tests/support/fcgi_records.h"

namespace {

std::string ExpectedAnswer(bool withHeader) {
  return withHeader ? DeckAnswer(DeckText()) : DeckText();
}

void Check(bool condition) {
  if (!condition) std::abort();
}

void CheckOutput(const std::string& output) {
  bool cut = false;
  const auto records = fcgi_test::Records(output, &cut);
  Check(!cut);
  std::map<std::uint16_t, std::string> streams;
  std::map<std::uint16_t, bool> closedStream;
  for (const auto& record : records) {
    switch (record.type) {
      case 6:  // STDOUT
        Check(record.id != 0 && !closedStream[record.id]);
        if (record.content.empty()) closedStream[record.id] = true;
        streams[record.id] += record.content;
        break;
      case 3: {  // END_REQUEST
        Check(record.id != 0 && record.content.size() == 8);
        const std::string& stream = streams[record.id];
        const auto status = static_cast<std::uint8_t>(record.content[4]);
        Check(record.content.substr(0, 4) == std::string(4, '\0'));
        if (status == 0) {
          Check(stream.empty() ||
                ((stream == ExpectedAnswer(true) || stream == ExpectedAnswer(false)) &&
                 closedStream[record.id]));
        } else {
          Check((status == 1 || status == 3) && stream.empty());
        }
        streams.erase(record.id);
        closedStream.erase(record.id);
        break;
      }
      case 10:
      case 11:
        Check(record.id == 0);
        break;
      default:
        Check(false);
    }
  }
  // Answers are appended whole: no stream is left half-written.
  for (const auto& [id, stream] : streams) Check(stream.empty() && !closedStream[id]);
}

// What one connection may hold at most: its pairs, its body, the output mark with one answer past
// it, and a record in the making, each with the slack of its growth.
constexpr std::size_t kMostBuffered =
    2 * (TFCGIConnection::kParamsBound + TCGIRequest::kContentBound + TFCGIConnection::kOutputMark +
         70000);

}  // namespace

// Input: a byte giving the size of the pieces the input arrives in, a byte giving the size of
// the pieces the output leaves in, then the bytes of the connection.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return -1;
  const std::size_t inStep = 1 + data[0] * 16;
  const std::size_t outStep = 1 + data[1] * 64;
  const std::string input(reinterpret_cast<const char*>(data) + 2, size - 2);

  FakeSystem system;
  TFCGIApplication application(system);
  application.RegisterModuleClass<TWebModule1>();
  TFCGITally tally;
  TFCGIConnection connection(application, 16, tally);
  std::string output;
  const auto drain = [&] {
    while (!connection.Output().empty()) {
      const std::size_t count = std::min(outStep, connection.Output().size());
      output.append(connection.Output().substr(0, count));
      connection.Delivered(count);
    }
  };
  for (std::size_t at = 0; at < input.size() && connection.State() == TFCGIConnection::csOpen;) {
    if (!connection.WantsInput()) {
      drain();
      continue;
    }
    const std::size_t count = std::min(inStep, input.size() - at);
    connection.Receive(std::string_view(input).substr(at, count));
    at += count;
    Check(connection.Output().size() < TFCGIConnection::kOutputMark + 4 * 1024);
    Check(connection.Buffered() < kMostBuffered);
  }
  connection.EndOfInput();
  drain();
  // A broken connection sends the answers completed before it broke, and nothing after.
  CheckOutput(output);
  Check(tally.Answered >= tally.ServerErrors);
  Check(connection.State() != TFCGIConnection::csBroken || !connection.Violation().empty());
  return 0;
}
