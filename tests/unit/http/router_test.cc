// Which lane of workers a request's head goes to: the work of the route its
// request line names.
#include "http/router.h"

#include <gtest/gtest.h>

#include <string_view>

namespace vandrel::http {
namespace {

struct WorkCase {
  std::string_view head;
  RouteWork work;
};

TEST(RouterTest, TellsARequestLinesRouteWork) {
  Router router;
  router.handle("/", [](Response&, Request&) {}, RouteWork::kBulk);
  router.handle("/ping", [](Response&, Request&) {});
  router.handle("/brief/", [](Response&, Request&) {});
  const WorkCase cases[] = {
      {"GET /ping HTTP/1.1\r\nHost: a\r\n\r\n", RouteWork::kBrief},
      {"GET /ping?x=1 HTTP/1.1\r\n\r\n", RouteWork::kBrief},
      {"GET /6581f0c2a1b2c3d4e5f60718/a.mp4 HTTP/1.1\r\n\r\n", RouteWork::kBulk},
      {"HEAD /pingpong HTTP/1.0\n\n", RouteWork::kBulk},
      {"GET /brief/x HTTP/1.1\r\n\r\n", RouteWork::kBrief},
      {"GET http://example.net/ping HTTP/1.1\r\n\r\n", RouteWork::kBrief},
      {"GET http://example.net/a/b HTTP/1.1\r\n\r\n", RouteWork::kBulk},
      {"GET http://example.net HTTP/1.1\r\n\r\n", RouteWork::kBrief},
      {"OPTIONS * HTTP/1.1\r\n\r\n", RouteWork::kBrief},
      {"CONNECT example.net:443 HTTP/1.1\r\n\r\n", RouteWork::kBrief},
      {"GET\r\n\r\n", RouteWork::kBrief},
      {"", RouteWork::kBrief},
  };
  for (const WorkCase& c : cases) EXPECT_EQ(router.work_of(c.head), c.work) << c.head;

  // Registering a pattern again replaces its work with its handler.
  router.handle("/", [](Response&, Request&) {});
  EXPECT_EQ(router.work_of("GET /a/b HTTP/1.1\r\n\r\n"), RouteWork::kBrief);
}

}  // namespace
}  // namespace vandrel::http
