/*
 * Serves a WML deck whose outside hosts a request's variables may replace. The constructor
 * registers the action and builds the deck for the default hosts. On each call the handler first
 * settles the hosts, rebuilding the deck only when one differs, then sends the producer's content.
 * The deck and its two host names persist between requests.
 */
#include "module/main_unit/MainUnit.h"

#include <iterator>

#include "module/main_unit/deck.h"

namespace {

// The host that the web server passes in the request variable `name` (SetEnv,
// setenv.add-environment, fastcgi_param), or `fallback` when it passes none or an empty one.
ByteView RequestedHost(const TWebRequest& request, const char* name, ByteView fallback,
                       bool (*passes)(ByteView), const char* rule) {
  const ByteView value = request.GetFieldByName(name);
  if (value.empty()) return fallback;
  // The message names the variable and its rule but leaves out the rejected value.
  if (!passes(value)) throw EDeckHostError(ByteString(name) + " is not " + rule);
  return value;
}

}  // namespace

TWebModule1::TWebModule1() : WebActionItem1(Actions.Add("WebActionItem1")) {
  WebActionItem1.Default = true;
  WebActionItem1.PathInfo = "/main";
  WebActionItem1.OnAction = [this](TEventSource& Sender, const TWebRequest& Request,
                                   TWebResponse& Response, bool& Handled) {
    WebModule1WebActionItem1Action(Sender, Request, Response, Handled);
  };
  HoldDeck(kDefaultMenuHost, kDefaultHeadlineAddress);
}

void TWebModule1::HoldDeck(ByteView menuHost, ByteView headlineAddress) {
  // Built before any member changes, so a throw here leaves the old deck and its recorded hosts in
  // step.
  auto lines = DeckLines(menuHost, headlineAddress);
  PageProducer1.HTMLDoc.assign(std::make_move_iterator(lines.begin()),
                               std::make_move_iterator(lines.end()));
  menuHost_ = menuHost;
  headlineAddress_ = headlineAddress;
}

void TWebModule1::UseDeckHosts(const TWebRequest& Request) {
  const ByteView menuHost =
      RequestedHost(Request, kMenuHostVariable, kDefaultMenuHost, IsMenuHost,
                    "a DNS host name: labels of letters, digits and inner hyphens (1 to 63 each) "
                    "joined by single dots, 253 characters at most");
  const ByteView headlineAddress = RequestedHost(
      Request, kHeadlineAddressVariable, kDefaultHeadlineAddress, IsHeadlineAddress,
      "a dotted IPv4 address: four decimal parts from 0 to 255 without leading zeros");
  // Reached only when both hosts pass. The comparison is with the held hosts, so a request naming
  // none after one that did brings the defaults back.
  if (menuHost != menuHost_ || headlineAddress != headlineAddress_) {
    HoldDeck(menuHost, headlineAddress);
  }
}

void TWebModule1::WebModule1WebActionItem1Action(TEventSource& /*Sender*/,
                                                 const TWebRequest& Request, TWebResponse& Response,
                                                 bool& Handled) {
  // Must precede Content(), which would otherwise give the previous request's hosts; a throw
  // leaves Response and Handled untouched.
  UseDeckHosts(Request);
  Response.ContentType = "text/vnd.wap.wml";
  Response.SetContent(PageProducer1.Content());
  Handled = true;
}
