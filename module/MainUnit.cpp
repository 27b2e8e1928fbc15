/*
 * Serves one fixed WML deck: the constructor registers a default action and loads the deck's lines
 * into the producer, and the handler answers from that producer.
 */
#include "module/MainUnit.h"

#include "module/deck.h"

TWebModule1::TWebModule1() : WebActionItem1(Actions.Add("WebActionItem1")) {
  WebActionItem1.Default = true;
  WebActionItem1.PathInfo = "/main";
  // The lambda keeps this pointer, so the module must not move while its action can fire.
  WebActionItem1.OnAction = [this](TEventSource& Sender, const TWebRequest& Request,
                                   TWebResponse& Response, bool& Handled) {
    WebModule1WebActionItem1Action(Sender, Request, Response, Handled);
  };
  PageProducer1.HTMLDoc.assign(kDeckLines.begin(), kDeckLines.end());
}

void TWebModule1::WebModule1WebActionItem1Action(TEventSource& /*Sender*/,
                                                 const TWebRequest& /*Request*/,
                                                 TWebResponse& Response, bool& Handled) {
  Response.ContentType = "text/vnd.wap.wml";
  Response.SetContent(PageProducer1.Content());
  Handled = true;
}
