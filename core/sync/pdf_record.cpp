#include "core/sync/pdf_record.h"

#include "core/base/json.h"

namespace mo::sync {

std::string serialize_pdf_record(const PdfRecord& r) {
  json::OrderedJson j = json::OrderedJson::object();
  j["state"] = r.state;
  j["ident"] = r.ident ? json::OrderedJson(*r.ident) : json::OrderedJson(nullptr);
  j["paper_id"] = r.paper_id ? json::OrderedJson(*r.paper_id) : json::OrderedJson(nullptr);
  return json::to_compact(j);
}

}  // namespace mo::sync
