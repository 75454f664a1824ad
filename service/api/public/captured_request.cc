/*
 * Parses a multipart/form-data body into form values and files, and builds the request target and
 * headers for recording. ParseMultipartForm takes the boundary from the content type, then walks
 * the body from one delimiter to the next, filing each named part under values or files. Param
 * serves both the content type and each part's disposition, since they share one parameter syntax.
 * CapturedRequest keeps a reference to the server context and reads from it on each call, so the
 * context must outlive it.
 */
#include "service/api/public/captured_request.h"

#include <cctype>

#include "base/ascii.h"
#include "service/util/httpconv/header.h"

namespace zolvex::api::publicapi {

namespace {

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// The value of parameter `name` of a header value such as `form-data; name="a"; filename="b"`.
std::optional<std::string> Param(std::string_view header, std::string_view name) {
  // The main value before the first semicolon is skipped: in `form-data; name="a"` the scan starts
  // at index 9.
  size_t i = header.find(';');
  while (i != std::string_view::npos) {
    std::string_view rest = header.substr(i + 1);
    size_t next = std::string_view::npos;
    bool quoted = false;
    for (size_t k = 0; k < rest.size(); ++k) {
      if (rest[k] == '"') quoted = !quoted;
      // A semicolon inside quotes is part of the value, so `filename="a;b"` stays one parameter.
      if (rest[k] == ';' && !quoted) {
        next = k;
        break;
      }
    }
    std::string_view part = Trim(rest.substr(0, next));
    size_t eq = part.find('=');
    // Only the header's side is lowered, so `name` must be passed in lower case.
    if (eq != std::string_view::npos && base::AsciiStrToLower(Trim(part.substr(0, eq))) == name) {
      std::string_view v = Trim(part.substr(eq + 1));
      if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
      return std::string(v);
    }
    // `next` counts from the start of `rest`, which is i + 1 in the header.
    i = next == std::string_view::npos ? next : i + 1 + next;
  }
  return std::nullopt;
}

}  // namespace

base::Result<std::optional<types::ParsedMultipartForm>> ParseMultipartForm(
    std::string_view content_type, std::string_view body) {
  if (base::AsciiStrToLower(Trim(content_type.substr(0, content_type.find(';')))) !=
      "multipart/form-data") {
    return std::optional<types::ParsedMultipartForm>();
  }
  auto boundary = Param(content_type, "boundary");
  if (!boundary || boundary->empty())
    return base::Error("no multipart boundary param in Content-Type");
  const std::string delim = "--" + *boundary;
  types::ParsedMultipartForm form;
  // Text before the first delimiter is ignored.
  size_t pos = body.find(delim);
  if (pos == std::string_view::npos) return base::Error("multipart: NextPart: EOF");
  pos += delim.size();
  while (true) {
    if (body.substr(pos, 2) == "--") break;  // the closing delimiter
    if (body.substr(pos, 2) != "\r\n") return base::Error("multipart: malformed delimiter");
    pos += 2;
    size_t head_end = body.find("\r\n\r\n", pos);
    if (head_end == std::string_view::npos) return base::Error("multipart: malformed part header");
    types::HeaderMap headers;
    std::string_view head = body.substr(pos, head_end - pos);
    while (!head.empty()) {
      size_t nl = head.find("\r\n");
      std::string_view line = head.substr(0, nl);
      size_t colon = line.find(':');
      if (colon != std::string_view::npos) {
        headers[util::httpconv::CanonicalHeaderKey(Trim(line.substr(0, colon)))].emplace_back(
            Trim(line.substr(colon + 1)));
      }
      if (nl == std::string_view::npos) break;
      head.remove_prefix(nl + 2);
    }
    size_t content = head_end + 4;
    // The line break before a delimiter belongs to the delimiter, so it is left out of the data.
    size_t end = body.find("\r\n" + delim, content);
    if (end == std::string_view::npos) return base::Error("multipart: unexpected EOF");
    std::string data(body.substr(content, end - content));
    std::string disposition = util::httpconv::Get(headers, "Content-Disposition");
    auto name = Param(disposition, "name");
    auto filename = Param(disposition, "filename");
    if (name) {
      if (filename) {
        // The reader holds its own copy of the data, so the file can still be read, more than
        // once, after the body is gone.
        form.files[*name].push_back(types::UploadedFile{
            *filename, headers, [data]() -> base::Result<std::string> { return data; }});
      } else {
        form.values[*name].push_back(std::move(data));
      }
    }
    // Skips the line break (2) and the delimiter: with `--b` found at end 40, pos becomes 45,
    // where the loop expects `--` or a line break.
    pos = end + 2 + delim.size();
  }
  return std::optional<types::ParsedMultipartForm>(std::move(form));
}

std::string CapturedRequest::RequestUri() const {
  std::string target(c_.Path());
  if (!c_.RawQuery().empty()) target += "?" + std::string(c_.RawQuery());
  return target;
}

types::HeaderMap CapturedRequest::Headers() const {
  types::HeaderMap h;
  // Names with the same canonical form share one list, in the order they came.
  for (const auto& [k, v] : c_.Headers()) h[util::httpconv::CanonicalHeaderKey(k)].push_back(v);
  return h;
}

}  // namespace zolvex::api::publicapi
