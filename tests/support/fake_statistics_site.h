// The publisher's statistics endpoint on a FakeSite: it records every event
// posted to it and answers each with a receipt chosen by the test (by
// default the good one, which names the event's own id).
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/json.h"
#include "support/fake_site.h"

namespace olva::test {

class FakeStatisticsSite {
 public:
  inline static const std::string PATH = "/api/v1/ririzivevi-devizedur/events";

  // What the endpoint answers to one event.
  struct Reply {
    int status = 200;
    std::string body;
    std::string location;  // sent as Location when not empty
  };
  using Replier = std::function<Reply(const Json& payload)>;

  // 200 with {"event_id": <the payload's>, "status": "accepted"}.
  static Reply receipt(const Json& payload, int status = 200);
  // 200 with a receipt for another event.
  static Reply wrong_receipt(const Json& payload);

  // Registers the endpoint on `site` (HTTPS and HTTP alike).
  explicit FakeStatisticsSite(FakeSite& site);
  FakeStatisticsSite(const FakeStatisticsSite&) = delete;
  FakeStatisticsSite& operator=(const FakeStatisticsSite&) = delete;

  // The endpoint's HTTPS address.
  std::string url() const;
  // Replaces how events are answered.
  void reply(Replier replier);
  // The payloads posted so far, in order; a body that is not JSON is kept
  // as a text value.
  std::vector<Json> events() const;

 private:
  // Shared with the site's handler, which may outlive this object.
  struct State {
    std::mutex lock;
    Replier replier;
    std::vector<Json> events;
  };
  FakeSite& site_;
  std::shared_ptr<State> state_;
};

}  // namespace olva::test
