#pragma once

#include "module/action_item.h"
#include "module/page_producer.h"
#include "module/web_module.h"
#include "web/bytes.h"

// The request variables in which a web server can name other hosts for the deck.
inline constexpr char kMenuHostVariable[] = "WAPDECK_MENU_HOST";
inline constexpr char kHeadlineAddressVariable[] = "WAPDECK_HEADLINE_ADDRESS";

// The program's web module: one action, also the default, that answers every request with the
// deck held by PageProducer1.
class TWebModule1 : public TWebModule {
 public:
  TWebModule1();

  TWebActionItem& WebActionItem1;
  TPageProducer PageProducer1;

 private:
  void WebModule1WebActionItem1Action(TEventSource& Sender, const TWebRequest& Request,
                                      TWebResponse& Response, bool& Handled);
  // Makes PageProducer1 hold the deck for the hosts that the request names; raises
  // EDeckHostError for a host that breaks its rule.
  void UseDeckHosts(const TWebRequest& Request);
  void HoldDeck(ByteView menuHost, ByteView headlineAddress);

  // The hosts PageProducer1's deck links to.
  ByteString menuHost_;
  ByteString headlineAddress_;
};
