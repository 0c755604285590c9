// upload_safety: the header fields that keep a file uploaded by a stranger from
// running as a page of the site that serves it. Every delivery says that its type
// is not to be sniffed; a type that a browser runs (HTML, XHTML, SVG, XML) is also
// sandboxed and offered as a download under the record's file name. An <img> of an
// SVG still shows: images take neither the sandbox nor the disposition.
#pragma once

#include <string>
#include <string_view>

#include "web/handlers.h"

namespace vandrel::web {

// Whether a browser runs content of this type as a document with scripts: HTML,
// XHTML, XML (text/xml, application/xml, XSLT) and every type with the +xml
// suffix, SVG among them. Parameters and case do not matter.
bool runs_in_browser(std::string_view content_type);

// `attachment; filename*=UTF-8''<name>`, the name's bytes outside RFC 5987's
// attr-char percent-encoded; `attachment` alone for an empty name.
std::string attachment_disposition(std::string_view file_name);

// The fields for a delivery of a file of `content_type` named `file_name`.
void set_upload_safety_headers(Response& response, std::string_view content_type, std::string_view file_name);

}  // namespace vandrel::web
