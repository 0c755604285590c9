// Which class of the worker pool's work a request's head goes to: the work of the
// route that its parsed head takes, found once.
#include "http/router.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <variant>

#include "http/request_head.h"

namespace vandrel::http {
namespace {

constexpr RouteWork kFiles{.request = 1, .next_parts = 2};
constexpr RouteWork kBriefTree{.request = 3, .next_parts = 4};
constexpr RouteWork kOwn{};  // the router's own answers

struct WorkCase {
  std::string_view head;
  RouteWork work;
};

// The route's work of `head`, which parses.
RouteWork work_of(const Router& router, std::string_view head) {
  auto parsed = parse_request_head(head);
  const RequestHead* accepted = std::get_if<RequestHead>(&parsed);
  EXPECT_NE(accepted, nullptr) << head;
  return accepted ? router.route(*accepted).work() : RouteWork{.request = 99, .next_parts = 99};
}

TEST(RouterTest, TellsAParsedHeadsRouteWork) {
  Router router;
  router.handle("/", [](Response&, Request&) {}, kFiles);
  router.handle("/ping", [](Response&, Request&) {});
  router.handle("/brief/", [](Response&, Request&) {}, kBriefTree);
  const WorkCase cases[] = {
      {"GET /ping HTTP/1.1\r\nHost: a\r\n\r\n", kOwn},
      {"GET /ping?x=1 HTTP/1.1\r\nHost: a\r\n\r\n", kOwn},
      {"GET /6581f0c2a1b2c3d4e5f60718/a.mp4 HTTP/1.1\r\nHost: a\r\n\r\n", kFiles},
      {"HEAD /pingpong HTTP/1.0\r\n\r\n", kFiles},
      {"GET /brief/x HTTP/1.1\r\nHost: a\r\n\r\n", kBriefTree},
      {"GET http://example.net/ping HTTP/1.1\r\nHost: example.net\r\n\r\n", kOwn},
      {"GET http://example.net/a/b HTTP/1.1\r\nHost: example.net\r\n\r\n", kFiles},
      // Answered by the router itself: the asterisk, a path that cleaning changes
      // (its redirect), and CONNECT's authority, which no route matches.
      {"OPTIONS * HTTP/1.1\r\nHost: a\r\n\r\n", kOwn},
      {"GET /brief/../6581f0c2a1b2c3d4e5f60718/a.mp4 HTTP/1.1\r\nHost: a\r\n\r\n", kOwn},
      {"GET //brief/x HTTP/1.1\r\nHost: a\r\n\r\n", kOwn},
      {"CONNECT example.net:443 HTTP/1.1\r\nHost: example.net:443\r\n\r\n", kOwn},
  };
  for (const WorkCase& c : cases) {
    const RouteWork work = work_of(router, c.head);
    EXPECT_EQ(work.request, c.work.request) << c.head;
    EXPECT_EQ(work.next_parts, c.work.next_parts) << c.head;
  }

  // Registering a pattern again replaces its work with its handler.
  router.handle("/", [](Response&, Request&) {});
  EXPECT_EQ(work_of(router, "GET /a/b HTTP/1.1\r\nHost: a\r\n\r\n").request, kOwn.request);
}

}  // namespace
}  // namespace vandrel::http
