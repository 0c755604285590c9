// Types by file name: reading a mime.types file and looking up a file's extension.
#include "web/types_by_name.h"

#include <gtest/gtest.h>

#include <string_view>
#include <utility>

namespace vandrel::web {
namespace {

// The "\r\n" line ends in "mjs", so a carriage return left on the line would spoil that extension.
// The line with the control byte and the one without a slash must be skipped without failing the
// whole file.
constexpr std::string_view kMimeTypes =
    "# comment line\n"
    "\n"
    "image/svg+xml\t\t\tsvg svgz\n"
    "text/css  css # a comment after the extensions\n"
    "text/javascript\t\tes js mjs\r\n"
    "application/x-first\tdup\n"
    "application/x-second\tdup\n"
    "application/x-none\n"
    "bad\x01type/x\tbad\n"
    "notatype\tnat\n"
    "#text/x-hidden\thidden\n";

// The extension follows the last dot of the last path component and is compared without regard to
// case: "app.min.js" gives "js", and "dir.css/readme" gives nothing. A name that merely starts
// with its dot has no extension. For "dup" the first line wins.
TEST(TypesByNameTest, TheExtensionOfTheNameGivesItsType) {
  const auto types = TypesByName::parse(kMimeTypes);
  ASSERT_TRUE(types.ok()) << types.error().message;
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"logo.svg", "image/svg+xml"},
      {"LOGO.SVG", "image/svg+xml"},
      {"site/assets/style.css", "text/css"},
      {"app.min.js", "text/javascript"},
      {"mod.mjs", "text/javascript"},
      {"x.dup", "application/x-first"},
      {"style.css.bak", ""},
      {"css", ""},
      {".css", ""},
      {"style.", ""},
      {"dir.css/readme", ""},
      {"", ""},
      {"x.bad", ""},
      {"x.nat", ""},
      {"x.hidden", ""},
      {"x.none", ""},
  };
  for (const auto& [name, type] : cases) {
    EXPECT_EQ(types->type_of(name), type) << "name: \"" << name << '"';
  }
}

// The third text has a valid type but no extension, and the fourth an extension but no valid type;
// neither adds an entry.
TEST(TypesByNameTest, AFileThatTypesNoExtensionIsAFailure) {
  for (std::string_view text : {"", "# only comments\n", "application/x-none\n", "notatype ext\n"}) {
    const auto types = TypesByName::parse(text);
    ASSERT_FALSE(types.ok()) << "text: \"" << text << '"';
    EXPECT_EQ(types.error().message, "holds no type for any file name extension");
  }
}

TEST(TypesByNameTest, AFileThatCannotBeReadIsAFailureNamingIt) {
  const auto types = TypesByName::read_file("/nonexistent/mime.types");
  ASSERT_FALSE(types.ok());
  EXPECT_EQ(types.error().message, "cannot read /nonexistent/mime.types: No such file or directory");
}

// Reads the machine's own file, so it fails where /etc/mime.types is not installed.
TEST(TypesByNameTest, DebiansMimeTypesTypesTheWebsAssets) {
  const auto types = TypesByName::read_file("/etc/mime.types");
  ASSERT_TRUE(types.ok()) << types.error().message;
  EXPECT_EQ(types->type_of("logo.svg"), "image/svg+xml");
  EXPECT_EQ(types->type_of("style.css"), "text/css");
  EXPECT_EQ(types->type_of("data.json"), "application/json");
}

}  // namespace
}  // namespace vandrel::web
