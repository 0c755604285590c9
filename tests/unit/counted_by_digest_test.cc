// The revalidation of a bare tag from a record in hand: the same verdict that the
// count on fs.files ({_id, md5: digest}, or md5 in [null, ""] for no digest) gives
// of the record's stored document.
#include <bson/bson.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "store/gridfs/file_queries.h"
#include "store/gridfs/file_record.h"

namespace vandrel::store {
namespace {

// The document a value is appended to. (A bare bson_t* cannot be a parameter type
// of std::function: the alignment attribute of bson_t would be dropped.)
struct Target {
  bson_t* doc;
};

struct Case {
  const char* stored;  // what the document holds, for the failure's trace
  std::function<void(Target)> append;
  const char* digest;
  bool counted;
};

FileRecord record_with(const std::function<void(Target)>& append) {
  bson_t* doc = bson_new();
  bson_oid_t oid;
  bson_oid_init_from_string(&oid, "5f1d7a2b9c8e4f0012345678");
  BSON_APPEND_OID(doc, "_id", &oid);
  BSON_APPEND_INT32(doc, "length", 3);
  append(Target{doc});
  FileRecord record;
  record.document.assign(reinterpret_cast<const char*>(bson_get_data(doc)), doc->len);
  bson_destroy(doc);
  return record;
}

void md5_text(Target t, const char* text) { BSON_APPEND_UTF8(t.doc, "md5", text); }

void md5_array(Target t, const std::function<void(Target)>& fill) {
  bson_t array;
  BSON_APPEND_ARRAY_BEGIN(t.doc, "md5", &array);
  fill(Target{&array});
  bson_append_array_end(t.doc, &array);
}

TEST(CountedByDigestTest, JudgesTheStoredDigestAsTheCountWould) {
  constexpr const char* kMd5 = "900150983cd24fb0d6963f7d28e17f72";
  const Case cases[] = {
      {"the digest", [&](Target t) { md5_text(t, kMd5); }, kMd5, true},
      {"the digest", [&](Target t) { md5_text(t, kMd5); }, "900150983CD24FB0D6963F7D28E17F72", false},
      {"the digest", [&](Target t) { md5_text(t, kMd5); }, "", false},
      {"another digest", [](Target t) { md5_text(t, "d41d8cd98f00b204e9800998ecf8427e"); }, kMd5, false},
      {"no md5", [](Target) {}, "", true},
      {"no md5", [](Target) {}, kMd5, false},
      {"a null md5", [](Target t) { BSON_APPEND_NULL(t.doc, "md5"); }, "", true},
      {"an empty md5", [](Target t) { md5_text(t, ""); }, "", true},
      {"an md5 of another type", [](Target t) { BSON_APPEND_INT32(t.doc, "md5", 5); }, "", false},
      {"the digest under MD5, no md5", [&](Target t) { BSON_APPEND_UTF8(t.doc, "MD5", kMd5); }, kMd5, false},
      {"the digest under MD5, no md5", [&](Target t) { BSON_APPEND_UTF8(t.doc, "MD5", kMd5); }, "", true},
      {"an array holding the digest",
       [&](Target t) { md5_array(t, [&](Target a) { BSON_APPEND_UTF8(a.doc, "0", "x"); BSON_APPEND_UTF8(a.doc, "1", kMd5); }); },
       kMd5, true},
      {"an array holding a null", [](Target t) { md5_array(t, [](Target a) { BSON_APPEND_NULL(a.doc, "0"); }); }, "",
       true},
      {"an array without the digest", [](Target t) { md5_array(t, [](Target a) { BSON_APPEND_UTF8(a.doc, "0", "x"); }); },
       kMd5, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.stored) + " against \"" + c.digest + "\"");
    EXPECT_EQ(counted_by_digest(record_with(c.append), c.digest), c.counted);
  }
}

}  // namespace
}  // namespace vandrel::store
