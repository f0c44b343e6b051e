// Vulnerability scans of image references and the last result of each.
#include <nlohmann/json.hpp>

#include "internal/quorlane/api/images/image_handlers.h"
#include "internal/quorlane/scan/scan.h"
#include "internal/quorlane/store/store.h"

namespace vl::api {

// Runs a vulnerability scan for an image reference and keeps its outcome for reading back under
// the same reference. The scan handler runs the scanner within the request, then upserts either
// the severity counts with the report or an error text; the read handler looks that record up. A
// scanner that is not installed is the exception: it answers 501 and leaves the stored record as
// it was.
Handler HandleScanImage(store::Store& st, log::Logger log) {
  return [&st, log](Request& r, Response& w) {
    auto body = DecodeObject(r);
    std::string ref;
    if (!body || !body::String(*body, "imageRef", ref) || ref.empty()) {
      httpserver::Error(w, "imageRef is required", 400);
      return;
    }
    auto res = scan::Run(r.ctx, ref);
    if (!res) {
      if (res.error().Is(scan::ErrTrivyNotInstalled)) {
        httpserver::WriteJSON(w, 501, nlohmann::json{{"error", res.error().Message()}});
        return;
      }
      log.Warn("vulnerability scan failed", {{"image_ref", ref}, {"error", res.error()}});
      // Only the reference and the error are set, so upserting this over an earlier success also
      // clears its counts and report.
      store::ImageScan failed;
      failed.ImageRef = ref;
      failed.Error = res.error().Message();
      // Stored even when the client has gone (its context may be over).
      auto [c, cancel] = Context::WithTimeout(Context::Background(), std::chrono::seconds(10));
      if (auto s = st.UpsertImageScan(c, failed); !s)
        log.Error("failed to save failed scan result", {{"error", s.error()}});
      cancel();
      httpserver::WriteJSON(w, 502, nlohmann::json{{"error", res.error().Message()}});
      return;
    }
    nlohmann::json j = *res;
    store::ImageScan done;
    done.ImageRef = ref;
    done.CriticalCount = res->CriticalCount;
    done.HighCount = res->HighCount;
    done.MediumCount = res->MediumCount;
    done.LowCount = res->LowCount;
    done.UnknownCount = res->UnknownCount;
    // By default dump throws on invalid UTF-8. The replace handler writes U+FFFD instead, so odd
    // bytes in the scanner's text do not abort the request here.
    done.RawResult = j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    if (auto s = st.UpsertImageScan(r.ctx, done); !s) {
      log.Error("failed to save scan result", {{"error", s.error()}});
      InternalError(w);
      return;
    }
    httpserver::WriteJSON(w, 200, j);
  };
}

// The reference is looked up as given: "app" does not find a record stored for "app:1". A recorded
// failure is still a 200, with its error field set.
Handler HandleGetImageScan(store::Store& st, log::Logger log) {
  return [&st, log](Request& r, Response& w) {
    std::string ref = r.QueryValue("ref");
    if (ref.empty()) {
      httpserver::Error(w, "ref is required", 400);
      return;
    }
    auto s = st.GetImageScan(r.ctx, ref);
    if (!s) {
      if (s.error().Is(store::ErrNotFound)) {
        httpserver::Error(w, "no scan recorded for this image", 404);
      } else {
        log.Error("failed to load scan result", {{"error", s.error()}});
        InternalError(w);
      }
      return;
    }
    httpserver::WriteJSON(w, 200, nlohmann::json(*s));
  };
}

}  // namespace vl::api
