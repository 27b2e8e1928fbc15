/*
 * Tests the path of a request through a module: first the defaults of responses and action items,
 * then the deck module as designed, then the dispatch rules on a plain TWebModule. The deck tests
 * use a probe action to tell which pass answered. The dispatch tests build their own table with
 * AddItem, send requests with Route and read the order of the handlers from log_, which keeps
 * growing over all the Route calls of one test.
 */
#include <gtest/gtest.h>

#include <iterator>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "module/main_unit/MainUnit.h"
#include "module/web_module.h"
#include "tests/support/deck_text.h"
#include "tests/support/method_type_name.h"
#include "tests/support/test_records.h"
#include "web/exception.h"

namespace {

TEST(ResponseRecordTest, DefaultsAndContentLength) {
  const TestRequest request(mtGet, "/");
  TestResponse response(request);
  EXPECT_EQ(response.StatusCode, 200);
  EXPECT_EQ(response.ReasonPhrase, "OK");
  EXPECT_EQ(response.ContentType, "text/html");
  EXPECT_EQ(response.Content(), "");
  EXPECT_EQ(response.ContentLength, 0);
  EXPECT_FALSE(response.Sent);
  EXPECT_EQ(&response.Request(), &request);
  // Two high bytes, CR and LF make 4: the length counts bytes.
  response.SetContent("\xB5\xA5\r\n");
  EXPECT_EQ(response.ContentLength, 4);
  response.SetContent("");
  EXPECT_EQ(response.ContentLength, 0);
}

TEST(ActionItemTest, DefaultsAndUniqueNames) {
  TWebActionItems items;
  const TWebActionItem& item = items.Add("First");
  EXPECT_FALSE(item.Default);
  EXPECT_TRUE(item.Enabled);
  EXPECT_EQ(item.MethodType, mtAny);
  EXPECT_EQ(item.Name, "First");
  EXPECT_EQ(item.PathInfo, "");
  EXPECT_EQ(item.Producer, nullptr);
  EXPECT_FALSE(item.OnAction);
  // Differs from "First" in letter case alone, which is not enough to make a name unique.
  EXPECT_THROW(items.Add("fIRST"), EWebModuleError);
  EXPECT_EQ(std::distance(items.begin(), items.end()), 1) << "unchanged by the refused name";
  EXPECT_NO_THROW(items.Add("Second"));
}

// The deck module, over the methods and paths a request may carry.
struct Route {
  TMethodType method;
  std::string path;
  // True when the deck's own mask takes the path in the first pass, false when the deck answers
  // only as the default item.
  bool matchingPass;
};

void PrintTo(const Route& row, std::ostream* os) {
  *os << testing::PrintToString(row.method) << " " << testing::PrintToString(row.path);
}

class DeckModuleTest : public testing::TestWithParam<Route> {};

TEST_P(DeckModuleTest, EveryRequestGetsTheDeckOnce) {
  TWebModule1 module;
  const TestRequest testRequest(GetParam().method, GetParam().path);
  TestResponse testResponse(testRequest);
  int calls = 0;
  // Wrap the designed handler to see how often it runs, and what the module holds meanwhile.
  auto designed = module.WebActionItem1.OnAction;
  // The designed handler was copied out first; calling the item's OnAction from in here would call
  // this wrapper again without end.
  module.WebActionItem1.OnAction = [&](TEventSource& sender, const TWebRequest& request,
                                       TWebResponse& response, bool& handled) {
    ++calls;
    EXPECT_EQ(&sender, &module.WebActionItem1);
    EXPECT_EQ(module.Request(), &testRequest);
    EXPECT_EQ(module.Response(), &testResponse);
    designed(sender, request, response, handled);
  };
  // A probe behind the deck action is only reached when the matching pass goes past it, that is
  // when the deck is left to the default pass.
  bool inDefaultPass = false;
  TWebActionItem& probe = module.Actions.Add("Probe");
  probe.PathInfo = "*";
  probe.OnAction = [&](TEventSource&, const TWebRequest&, TWebResponse&, bool& handled) {
    inDefaultPass = true;
    // The flag comes in as true, so the probe must clear it, or it would count as the answer and
    // the default pass would not run.
    handled = false;
  };

  EXPECT_EQ(module.Request(), nullptr) << "before dispatch";
  EXPECT_TRUE(module.RouteRequest(testRequest, testResponse));
  // One call in either case: a match ends the table walk at once, and without a match the handler
  // is first reached in the default pass.
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(inDefaultPass, !GetParam().matchingPass);
  EXPECT_EQ(testResponse.ContentType, "text/vnd.wap.wml");
  EXPECT_EQ(testResponse.Content(), DeckText());
  EXPECT_EQ(testResponse.ContentLength, static_cast<std::int32_t>(DeckText().size()));
  EXPECT_EQ(testResponse.StatusCode, 200);
  EXPECT_EQ(testResponse.sends, 0) << "the handler never sends";
  EXPECT_EQ(module.Request(), nullptr) << "the caller may destroy the records now";
  EXPECT_EQ(module.Response(), nullptr);
}

// The rows marked true differ only in letter case and method. "/main/", "/mainx", "/x/main" and
// "/main\xFF" show that the whole path must match, with not a byte more.
INSTANTIATE_TEST_SUITE_P(MethodsAndPaths, DeckModuleTest,
                         testing::Values(Route{mtGet, "/main", true}, Route{mtGet, "/MAIN", true},
                                         Route{mtPost, "/Main", true}, Route{mtHead, "/main", true},
                                         Route{mtAny, "/main", true}, Route{mtPut, "/mAiN", true},
                                         Route{mtGet, "", false}, Route{mtGet, "/", false},
                                         Route{mtGet, "/main/", false},
                                         Route{mtGet, "/mainx", false},
                                         Route{mtGet, "/x/main", false}, Route{mtPost, "/x", false},
                                         Route{mtHead, "/", false}, Route{mtAny, "", false},
                                         Route{mtGet, "/\xB5\xA5\xB8\xF0", false},
                                         Route{mtGet, "/main\xFF", false}));

}  // namespace

namespace {

// A module of the test's own design, with a log of what ran.
class DispatchTest : public testing::Test {
 protected:
  // Returns the item so that a test can still change its method, flags, producer or handler before
  // routing.
  TWebActionItem& AddItem(const std::string& name, const std::string& mask, bool handles) {
    TWebActionItem& item = module_.Actions.Add(name);
    item.PathInfo = mask;
    // name and handles are captured by value, because the handler runs after AddItem has returned
    // and its parameters are gone.
    item.OnAction = [this, name, handles](TEventSource&, const TWebRequest&, TWebResponse& response,
                                          bool& handled) {
      log_.push_back(name);
      EXPECT_TRUE(handled) << "preset to true";
      if (handles) response.SetContent(name);
      // Declining takes an explicit false, since the flag starts out true.
      handled = handles;
    };
    return item;
  }
  bool Route(const std::string& path, TMethodType method = mtGet) {
    // Each call makes new records and keeps them afterwards, so a test can examine response_ once
    // dispatch is over.
    request_ = std::make_unique<TestRequest>(method, path);
    response_ = std::make_unique<TestResponse>(*request_);
    return module_.RouteRequest(*request_, *response_);
  }

  TWebModule module_;
  std::vector<std::string> log_;
  std::unique_ptr<TestRequest> request_;
  // Declared after request_ and therefore destroyed before it, while the request it refers to
  // still exists.
  std::unique_ptr<TestResponse> response_;
};

TEST_F(DispatchTest, FirstMatchingItemWinsInTableOrder) {
  // Both masks match "/ab". The exact one is added second and loses: position in the table counts,
  // not closeness of the match.
  AddItem("a", "/a*", true);
  AddItem("b", "/ab", true);
  EXPECT_TRUE(Route("/ab"));
  EXPECT_EQ(log_, (std::vector<std::string>{"a"}));
  EXPECT_EQ(response_->Content(), "a");
}

TEST_F(DispatchTest, UnhandledItemLetsTheMatchingPassGoOn) {
  AddItem("declines", "*", false);
  AddItem("takes", "*", true);
  EXPECT_TRUE(Route("/x"));
  EXPECT_EQ(log_, (std::vector<std::string>{"declines", "takes"}));
}

TEST_F(DispatchTest, MethodAndEnabledGateTheMatchingPass) {
  AddItem("post", "*", true).MethodType = mtPost;
  AddItem("off", "*", true).Enabled = false;
  AddItem("any", "*", true);
  EXPECT_TRUE(Route("/", mtGet));
  EXPECT_TRUE(Route("/", mtPost));
  // GET passes over "post" for its method and "off" for its flag, and reaches "any"; POST stops at
  // "post". The log holds both calls in order.
  EXPECT_EQ(log_, (std::vector<std::string>{"any", "post"}));
}

TEST_F(DispatchTest, DefaultPassSkipsEveryTestOfTheDefaultItem) {
  // The path, the cleared Enabled flag and the method would each keep this item out of the
  // matching pass. Default alone brings it in afterwards.
  TWebActionItem& fallback = AddItem("fallback", "/never", true);
  fallback.Default = true;
  fallback.Enabled = false;
  fallback.MethodType = mtPut;
  AddItem("other", "/other", true);
  EXPECT_TRUE(Route("/somewhere"));
  EXPECT_EQ(log_, (std::vector<std::string>{"fallback"}));
}

TEST_F(DispatchTest, DefaultItemRemembersTheLastDefaultAfterTheMatchingPass) {
  AddItem("first", "/x", false).Default = true;
  AddItem("second", "/x", false);
  EXPECT_FALSE(Route("/x"));
  // Matching pass: both declined; default pass: the default item once more, still declining.
  EXPECT_EQ(log_, (std::vector<std::string>{"first", "second", "first"}));
}

TEST_F(DispatchTest, NoItemNoDefaultMeansUnhandled) {
  AddItem("a", "/a", true);
  EXPECT_FALSE(Route("/b"));
  EXPECT_TRUE(log_.empty());
  // Repeated to show that an unhandled request does not change how the next one is dispatched.
  EXPECT_FALSE(Route("/b"));
}

TEST_F(DispatchTest, ProducerAnswersBeforeTheHandler) {
  class Fixed : public TCustomContentProducer {
   public:
    TSharedBytes Content() override { return "produced"; }
  } producer;
  TWebActionItem& item = AddItem("both", "*", false);
  // The item holds a plain pointer; producer is a local that lives past the last Route call below.
  item.Producer = &producer;
  // Replaces the declining handler from AddItem. It leaves the flag as it came, so the request
  // counts as handled, and it already sees the producer's content in the response.
  item.OnAction = [&](TEventSource&, const TWebRequest&, TWebResponse& response, bool& handled) {
    EXPECT_EQ(response.Content(), "produced");
    EXPECT_TRUE(handled);
  };
  EXPECT_TRUE(Route("/"));
  EXPECT_EQ(response_->Content(), "produced");

  // An empty std::function tests as false, so the handler step is skipped and the result set for
  // the producer stands.
  item.OnAction = nullptr;
  EXPECT_TRUE(Route("/")) << "a producer alone handles";
  // The 8 bytes of "produced".
  EXPECT_EQ(response_->ContentLength, 8);
}

TEST_F(DispatchTest, BeforeDispatchCanAnswerAlone) {
  AddItem("item", "*", true);
  module_.BeforeDispatch = [&](TEventSource& sender, const TWebRequest&, TWebResponse&,
                               bool& handled) {
    EXPECT_EQ(&sender, &module_);
    EXPECT_FALSE(handled) << "preset to false";
    log_.push_back("before");
    // Ends dispatch before the first item is tried, so "item" never reaches the log.
    handled = true;
  };
  EXPECT_TRUE(Route("/"));
  EXPECT_EQ(log_, (std::vector<std::string>{"before"}));
}

TEST_F(DispatchTest, AfterDispatchDecidesTheOutcome) {
  AddItem("item", "*", true);
  module_.AfterDispatch = [&](TEventSource& sender, const TWebRequest&, TWebResponse&,
                              bool& handled) {
    EXPECT_EQ(&sender, &module_);
    EXPECT_TRUE(handled) << "preset to true";
    log_.push_back("after");
    // The flag is passed by reference and is the one RouteRequest returns, so clearing it here
    // turns an answered request into an unhandled one.
    handled = false;
  };
  EXPECT_FALSE(Route("/"));
  EXPECT_EQ(log_, (std::vector<std::string>{"item", "after"}));
}

TEST_F(DispatchTest, AfterDispatchDoesNotRunWhenUnhandled) {
  module_.AfterDispatch = [&](TEventSource&, const TWebRequest&, TWebResponse&, bool&) {
    log_.push_back("after");
  };
  // The table is empty, so nothing can handle the request.
  EXPECT_FALSE(Route("/"));
  EXPECT_TRUE(log_.empty());
}

TEST_F(DispatchTest, AResponseAlreadySentIsHandledAndSkipsTheRest) {
  AddItem("item", "*", true);
  module_.AfterDispatch = [&](TEventSource&, const TWebRequest&, TWebResponse&, bool&) {
    log_.push_back("after");
  };
  // RouteRequest counts a sent response as handled whatever the flag says, which stops the table
  // walk; AfterDispatch also requires an unsent response.
  module_.BeforeDispatch = [&](TEventSource&, const TWebRequest&, TWebResponse& response, bool&) {
    response.Send();  // answers by itself and leaves Handled false
  };
  EXPECT_TRUE(Route("/"));
  EXPECT_TRUE(log_.empty()) << "no action and no AfterDispatch after the response went out";
  EXPECT_EQ(response_->sends, 1);
}

TEST_F(DispatchTest, AHandlerThatSendsSkipsAfterDispatch) {
  TWebActionItem& item = AddItem("sends", "*", true);
  item.OnAction = [&](TEventSource&, const TWebRequest&, TWebResponse& response, bool&) {
    response.Send();
  };
  // Would turn the result to false if it ran, so the true result below proves that it was skipped.
  module_.AfterDispatch = [&](TEventSource&, const TWebRequest&, TWebResponse&, bool& handled) {
    handled = false;
  };
  EXPECT_TRUE(Route("/"));
}

TEST_F(DispatchTest, FailuresLeaveRouteRequest) {
  TWebActionItem& item = AddItem("throws", "*", true);
  item.OnAction = [](TEventSource&, const TWebRequest&, TWebResponse&, bool&) {
    throw Exception("handler failed");
  };
  // Nothing on the way catches the exception. The module's two pointers are cleared while the
  // stack unwinds, by the destructor of a local in RouteRequest.
  EXPECT_THROW(Route("/"), Exception);
  EXPECT_EQ(module_.Request(), nullptr) << "forgotten on the way out of a failure too";
  EXPECT_EQ(module_.Response(), nullptr);
}

}  // namespace
