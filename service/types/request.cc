/*
 * Records an incoming HTTP request as a plain value, converts that value to and from JSON, and
 * derives from it the reduced form used for a replay. Data runs from IncomingRequest through
 * SerializeRequest into Request, then through WriteJson and FromJson, and ToReplay works on a
 * Request. The writer and the reader have to agree on member names and on null standing for empty,
 * otherwise a stored request would not come back the same.
 */
#include "service/types/request.h"

#include "service/types/json_read.h"
#include "service/util/jsonutil/json_writer.h"

namespace zolvex::types {

using util::jsonutil::JsonWriter;

namespace {

void WriteForm(JsonWriter& w, const FormValues& f) {
  w.BeginObject();
  for (const auto& [k, v] : f) WriteStrings(w.Key(k), v);
  w.EndObject();
}

// A form has the same JSON shape as a header map, so Headers does the reading. `out` is replaced
// even when the member is absent, and then becomes empty.
base::Status ReadForm(const JsonObjectReader& r, std::string_view key, FormValues* out) {
  HeaderMap h;
  ZV_RETURN_IF_ERROR(r.Headers(key, &h));
  *out = std::move(h);
  return base::Ok();
}

}  // namespace

void Request::WriteJson(JsonWriter& w) const {
  w.BeginObject();
  w.Key("method").String(Method);
  w.Key("url").String(URL);
  w.Key("proto").String(Proto);
  w.Key("protoMajor").Int(ProtoMajor);
  w.Key("protoMinor").Int(ProtoMinor);
  WriteHeaders(w.Key("header"), Header);
  // An empty body is written as null; FromJson skips null and so ends with the empty string again.
  if (Body.empty()) {
    w.Key("body").Null();
  } else {
    w.Key("body").Bytes(Body);
  }
  w.Key("contentLength").Int(ContentLength);
  w.Key("host").String(Host);
  if (!Form.empty()) WriteForm(w.Key("form"), Form);
  if (!PostForm.empty()) WriteForm(w.Key("postForm"), PostForm);
  if (Multipart) {
    w.Key("multipartForm").BeginObject();
    WriteForm(w.Key("value"), Multipart->Value);
    w.Key("file").BeginObject();
    for (const auto& [field, files] : Multipart->File) {
      w.Key(field).BeginArray();
      for (const auto& f : files) {
        w.BeginObject();
        w.Key("filename").String(f.Filename);
        WriteHeaders(w.Key("headers"), f.Headers);
        w.Key("data").Bytes(f.Data);
        w.EndObject();
      }
      w.EndArray();
    }
    w.EndObject();
    w.EndObject();
  }
  w.EndObject();
}

base::Result<Request> Request::FromJson(const boost::json::value& v) {
  ZV_ASSIGN_OR_RETURN(auto r, JsonObjectReader::Of(v, "Request"));
  Request q;
  ZV_RETURN_IF_ERROR(r.String("method", &q.Method));
  ZV_RETURN_IF_ERROR(r.String("url", &q.URL));
  ZV_RETURN_IF_ERROR(r.String("proto", &q.Proto));
  int32_t major = 0, minor = 0;
  ZV_RETURN_IF_ERROR(r.Int32("protoMajor", &major));
  ZV_RETURN_IF_ERROR(r.Int32("protoMinor", &minor));
  q.ProtoMajor = major;
  q.ProtoMinor = minor;
  ZV_RETURN_IF_ERROR(r.Headers("header", &q.Header));
  ZV_RETURN_IF_ERROR(r.Bytes("body", &q.Body));
  ZV_RETURN_IF_ERROR(r.Int64("contentLength", &q.ContentLength));
  ZV_RETURN_IF_ERROR(r.String("host", &q.Host));
  ZV_RETURN_IF_ERROR(ReadForm(r, "form", &q.Form));
  ZV_RETURN_IF_ERROR(ReadForm(r, "postForm", &q.PostForm));
  // An absent or null member leaves Multipart unset, while an empty object gives a form with no
  // values and no files. WriteJson keeps the two apart in the same way.
  if (const auto* mf = r.Find("multipartForm"); mf != nullptr && !mf->is_null()) {
    ZV_ASSIGN_OR_RETURN(auto mr, JsonObjectReader::Of(*mf, "MultipartForm"));
    MultipartForm form;
    ZV_RETURN_IF_ERROR(ReadForm(mr, "value", &form.Value));
    if (const auto* files = mr.Find("file"); files != nullptr && files->is_object()) {
      for (const auto& kv : files->get_object()) {
        // Made before the elements are read, so a field with an empty array is kept. A null in
        // place of the array is an error here, not an empty list.
        auto& list = form.File[std::string(kv.key())];
        if (!kv.value().is_array()) return mr.TypeError("file", kv.value(), "[]File");
        for (const auto& fv : kv.value().get_array()) {
          ZV_ASSIGN_OR_RETURN(auto fr, JsonObjectReader::Of(fv, "File"));
          File f;
          ZV_RETURN_IF_ERROR(fr.String("filename", &f.Filename));
          ZV_RETURN_IF_ERROR(fr.Headers("headers", &f.Headers));
          ZV_RETURN_IF_ERROR(fr.Bytes("data", &f.Data));
          list.push_back(std::move(f));
        }
      }
    }
    q.Multipart = std::move(form);
  }
  return q;
}

base::Status SerializeRequest(IncomingRequest& in, Request* out) {
  *out = Request();
  // `out` is already reset, and the record is built in a local that is moved in only at the end,
  // so a failure here or in reading a file leaves `out` empty.
  ZV_ASSIGN_OR_RETURN(std::string body, in.Body());
  ZV_ASSIGN_OR_RETURN(std::optional<ParsedMultipartForm> form, in.Multipart());
  Request r;
  // Multipart values fill both maps. They are copied, not moved, because the multipart section
  // below needs them again.
  if (form) {
    r.Form = form->values;
    r.PostForm = form->values;
  }
  r.Method = in.Method();
  r.URL = in.RequestUri();
  r.Proto = in.Scheme();
  r.Header = in.Headers();
  // The size has to be taken before the next line moves the body away.
  r.ContentLength = static_cast<int64_t>(body.size());
  r.Body = std::move(body);
  r.Host = in.Host();
  if (form) {
    MultipartForm m;
    m.Value = form->values;
    for (auto& [field, files] : form->files) {
      auto& list = m.File[field];
      for (auto& f : files) {
        ZV_ASSIGN_OR_RETURN(std::string data, f.read());
        list.push_back(::zolvex::types::File{f.filename, f.headers, std::move(data)});
      }
    }
    r.Multipart = std::move(m);
  }
  *out = std::move(r);
  return base::Ok();
}

ReplayRequest ToReplay(const Request& r) {
  ReplayRequest out;
  out.Method = r.Method;
  out.URL = r.URL;
  out.Body = r.Body;
  out.Proto = r.Proto;
  out.ProtoMajor = r.ProtoMajor;
  out.ProtoMinor = r.ProtoMinor;
  out.Header = r.Header;
  out.ContentLength = r.ContentLength;
  out.Host = r.Host;
  if (!r.Form.empty()) out.Form = r.Form;
  if (!r.PostForm.empty()) out.PostForm = r.PostForm;
  if (r.Multipart) {
    std::map<std::string, std::vector<ReplayRequest::FileInfo>> files;
    for (const auto& [field, list] : r.Multipart->File) {
      for (const auto& f : list) {
        // This line creates the entry for a field, so a field with no files does not appear. A
        // file of 3 bytes is passed on as Size 3 without its data.
        files[field].push_back({f.Filename, f.Headers, static_cast<int64_t>(f.Data.size())});
      }
    }
    out.Multipart = std::make_pair(r.Multipart->Value, std::move(files));
  }
  return out;
}

}  // namespace zolvex::types
