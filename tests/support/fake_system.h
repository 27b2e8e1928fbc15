#pragma once

#include <cerrno>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "gateway/exchange.h"
#include "gateway/process/system.h"
#include "web/exception.h"

// A process in memory: its services, and the CGI exchange over its environment and a pair of
// streams. Each read or write takes its next step from a plan (a byte limit, or a negative
// errno); without a plan every call succeeds whole.
class FakeSystem final : public TSystem, public TExchange {
 public:
  std::map<std::string, std::string, std::less<>> env;
  std::string input;
  std::deque<long> readPlan;
  std::deque<long> writePlan;
  std::function<void()> beforeRead;   // may throw, to fail the reader itself
  std::function<void()> beforeWrite;  // may throw, to fail the writer itself
  bool failPrepare = false;
  bool failSandbox = false;

  std::vector<std::string> log;        // every call, in order
  std::vector<std::size_t> readSizes;  // what each read asked for
  std::vector<long> readResults;       // and what it gave: a byte count, or a negative errno
  std::vector<std::string> writes;     // what each successful write took
  std::string output;
  std::string text;  // the buffered stream
  std::vector<std::string> logLines;

  ByteView GetEnv(const char* name) const override {
    const auto found = env.find(name);
    return found == env.end() ? ByteView() : ByteView(found->second);
  }

  void PrepareStreams() override {
    log.push_back("prepare");
    if (failPrepare) throw ESystemError("Cannot ignore SIGPIPE: Invalid argument");
  }

  void EnterSandbox() override {
    log.push_back("sandbox");
    if (failSandbox) throw ESystemError("Cannot install the sandbox: Function not implemented");
  }

  bool HasEnv(const char* name) const override { return env.contains(name); }

  void EnterResponderSandbox(int /*listener*/) override { log.push_back("responder sandbox"); }
  bool HasSandbox() const override { return false; }

  long ReadInput(char* buffer, std::size_t size) override {
    log.push_back("read");
    if (beforeRead) beforeRead();
    readSizes.push_back(size);
    long result = NextStep(readPlan, size);
    if (result >= 0) {
      const std::size_t count =
          std::min(static_cast<std::size_t>(result), input.size() - consumed_);
      std::memcpy(buffer, input.data() + consumed_, count);
      consumed_ += count;
      result = static_cast<long>(count);
    }
    readResults.push_back(result);
    return result;
  }

  long WriteOutput(const char* bytes, std::size_t size) override {
    log.push_back("write");
    if (beforeWrite) beforeWrite();
    const long limit = NextStep(writePlan, size);
    if (limit < 0) return limit;
    const auto count = static_cast<std::size_t>(limit);
    writes.emplace_back(bytes, count);
    output.append(bytes, count);
    return static_cast<long>(count);
  }

  void WriteText(ByteView bytes) override { text.append(bytes); }
  void WriteLog(ByteView line) override { logLines.emplace_back(line); }
  bool StartedAsResponder() const override { return false; }
  TListener FastCGIListener() const override { return {}; }

  std::size_t Consumed() const { return consumed_; }

 private:
  // How many of `size` bytes the next call may move, or its error; all of them without a plan.
  static long NextStep(std::deque<long>& plan, std::size_t size) {
    if (plan.empty()) return static_cast<long>(size);
    const long step = plan.front();
    plan.pop_front();
    return step < 0 ? step : std::min(step, static_cast<long>(size));
  }

  std::size_t consumed_ = 0;
};
