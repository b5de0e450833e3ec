/*
 * Records event posts on a FakeSite and answers them. The constructor registers one POST route,
 * whose handler parses the body, stores it and sends what the current replier returns. Handler and
 * object share one State; its lock guards the replier and the event list, because requests arrive
 * on the site's server threads while the test calls reply() and events().
 */
#include "support/fake_statistics_site.h"

#include <utility>

namespace olva::test {

FakeStatisticsSite::Reply FakeStatisticsSite::receipt(const Json& payload, int status) {
  Json body = Json::object();
  // A payload that is no object, such as the text kept for a body that is not JSON, gets a null
  // event_id.
  body["event_id"] =
      payload.is_object() && payload.contains("event_id") ? payload["event_id"] : Json(nullptr);
  body["status"] = "accepted";
  return Reply{status, body.dump(), {}};
}

FakeStatisticsSite::Reply FakeStatisticsSite::wrong_receipt(const Json&) {
  return Reply{200, R"({"event_id": "00000000-0000-5000-8000-000000000000"})", {}};
}

FakeStatisticsSite::FakeStatisticsSite(FakeSite& site)
    : site_(site), state_(std::make_shared<State>()) {
  state_->replier = [](const Json& payload) { return receipt(payload); };
  site_.handle("POST", PATH,
               [state = state_](const httplib::Request& request, httplib::Response& response) {
                 Json payload;
                 try {
                   payload = Json::parse(request.body);
                 } catch (const Json::exception&) {
                   payload = request.body;
                 }
                 // Copied under the lock but called after its release, so a replier may itself
                 // call reply() or events() without deadlock.
                 Replier replier;
                 {
                   std::lock_guard guard(state->lock);
                   state->events.push_back(payload);
                   replier = state->replier;
                 }
                 const Reply answer = replier(payload);
                 response.status = answer.status;
                 if (!answer.location.empty()) response.set_header("Location", answer.location);
                 if (!answer.body.empty()) response.set_content(answer.body, "application/json");
               });
}

std::string FakeStatisticsSite::url() const {
  return site_.https_url(PATH);
}

void FakeStatisticsSite::reply(Replier replier) {
  std::lock_guard guard(state_->lock);
  state_->replier = std::move(replier);
}

std::vector<Json> FakeStatisticsSite::events() const {
  std::lock_guard guard(state_->lock);
  return state_->events;
}

}  // namespace olva::test
