// Schedules: create from headers, read with their run state, list, pause, resume, delete.
#include "base/quote.h"
#include "service/api/public/auth.h"
#include "service/api/public/records.h"
#include "service/proto/message.pb.h"
#include "service/proto/user.pb.h"
#include "service/util/jsonutil/json_writer.h"

namespace zolvex::api::publicapi {

namespace {

using errors::BadRequestError;
using errors::InternalServerError;
using errors::NotFoundError;

// Names the resource in the not-found error that GetSchedule returns.
constexpr char kSchedule[] = "schedule";
constexpr char kSchedulesPrefix[] = "/v2/schedules/";
constexpr char kScheduleIdParam[] = "scheduleId";
// Ends with a space because PathUnescape appends the quoted bad escape directly.
constexpr char kInvalidEscape[] = "invalid URL escape ";

// `record` names the request type in the validation message, so each route passes its own. On
// failure the id is empty and the error is a bad request; callers must test the error before they
// use the id.
std::pair<std::string, MaybeError> ScheduleIdParam(server::Ctx& c, const char* record) {
  std::string id = c.Param(kScheduleIdParam);
  if (auto st = server::FieldRules(record).Required("ScheduleId", id).Result(); !st) {
    return {"", BadRequestError(st.error().ToString())};
  }
  return {id, std::nullopt};
}

// Value of one hex digit, 0 to 15 in either case, or -1 for any other character. PathUnescape
// tests for the negative value before it combines two digits.
int Hex(char ch) {
  if (ch >= '0' && ch <= '9') return ch - '0';
  if (ch >= 'a' && ch <= 'f') return ch - 'a' + 10;
  if (ch >= 'A' && ch <= 'F') return ch - 'A' + 10;
  return -1;
}

// A path segment with its percent escapes decoded ("+" stays a plus).
base::Result<std::string> PathUnescape(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out.push_back(s[i]);
      continue;
    }
    // Both digits must lie inside the text, so the bounds test comes first and guards the two
    // reads after it. For "%4" the size is 2 and i + 2 is 2, which fails here before s[i + 2] is
    // touched.
    if (i + 2 >= s.size() || Hex(s[i + 1]) < 0 || Hex(s[i + 2]) < 0) {
      // At most three characters are quoted, fewer when the text ends early: "%zz1" reports "%zz"
      // and "%4" reports "%4".
      std::string bad(s.substr(i, std::min<size_t>(3, s.size() - i)));
      return base::Error(kInvalidEscape + base::Quote(bad));
    }
    // The first digit is the high half of the byte: "%2F" gives 2 * 16 + 15 = 47, which is '/'.
    out.push_back(static_cast<char>(Hex(s[i + 1]) * 16 + Hex(s[i + 2])));
    // Skips the two digits; the loop's own increment skips the percent sign.
    i += 2;
  }
  return out;
}

// Adds the run state, which is read separately from the schedule itself, to a view that already
// holds the stored fields. Both the single read and the list go through here, so they show the
// same state.
MaybeError FillStates(const Context& ctx, database::Database& db, const std::string& user_id,
                      const std::string& schedule_id, ScheduleView& view) {
  database::LastScheduleStatesRead read = db.GetLastScheduleStates(ctx, user_id, schedule_id);
  if (!read.status.ok()) return InternalServerError(read.status.error().ToString());
  // Set even when no run state exists, since a schedule can be paused without having one. The
  // times, error and states below then keep the view's defaults.
  view.IsPaused = read.paused;
  if (read.state) {
    view.LastScheduleTime = read.state->LastScheduleTime;
    view.NextScheduleTime = read.state->NextScheduleTime;
    view.Error = read.state->Error;
    for (const auto& [id, state] : read.state->LastScheduleStates) {
      view.LastScheduleStates.emplace_back(id, state);
    }
  }
  return std::nullopt;
}

// None, without error, when the user has no such schedule.
std::pair<std::optional<ScheduleView>, MaybeError> FetchSchedule(Public& api, const Context& ctx,
                                                                 const proto::User& user,
                                                                 const std::string& id) {
  auto [db, dberr] = UserDatabase(api, user);
  if (dberr) return {std::nullopt, dberr};
  auto stored = db->GetSchedule(ctx, user.id(), id);
  // A failed read and a missing schedule are different results: the outer check is the failure,
  // the inner optional is the absence, which GetSchedule turns into a not-found error.
  if (!stored) return {std::nullopt, InternalServerError(stored.error().ToString())};
  if (!stored->has_value()) return {std::nullopt, std::nullopt};
  ScheduleView view = FromProtoSchedule(**stored);
  if (auto err = FillStates(ctx, *db, user.id(), id, view)) return {std::nullopt, err};
  return {std::move(view), std::nullopt};
}

// Shared body of the pause and resume routes, which differ only in the flag. The id is checked
// before the user is looked up, so a request without an id fails without touching the database.
base::Status SetPauseResume(Public& api, server::Ctx& c, bool paused) {
  auto [id, err] = ScheduleIdParam(c, "PauseResumeScheduleRequest");
  if (err) return WriteError(c, *err);
  auto [user, uerr] = GetUserFromContext(c);
  if (uerr) return WriteError(c, *uerr);
  auto [db, dberr] = UserDatabase(api, *user);
  if (dberr) return WriteError(c, *dberr);
  if (auto st = db->SetSchedulePaused(c.Context(), user->id(), id, paused); !st) {
    return WriteError(c, InternalServerError(st.error().ToString()));
  }
  return c.SendString(200, "");
}

}  // namespace

namespace handlers {

base::Status Schedule(Public& api, server::Ctx& c) {
  auto [user, uerr] = GetUserFromContext(c);
  if (uerr) return WriteError(c, *uerr);
  auto [dest, headers, derr] =
      ParseDestination(std::nullopt, c, kSchedulesPrefix, api.UrlValidator());
  if (derr) return WriteError(c, *derr);
  // Builds and checks the schedule but does not store it here; PutSchedule below does that, so an
  // invalid request leaves before the user's database is opened.
  auto [schedule, serr] =
      api.Pipe().CreateSchedule(c.Body(), headers, CallerIp(c), user, dest.Text);
  if (serr) return WriteError(c, *serr);
  api.Log()
      .Debug()
      .Str("userId", user->id())
      .Str("scheduleId", schedule->id())
      .Msg("Scheduling message");
  auto [db, dberr] = UserDatabase(api, *user);
  if (dberr) return WriteError(c, *dberr);
  // The user's schedule quota goes along with the write. The error is passed to the client as it
  // is, while other database failures in these handlers are wrapped as internal errors.
  if (auto err =
          db->PutSchedule(c.Context(), user->id(), user->quota().maxschedules(), *schedule)) {
    return WriteError(c, *err);
  }
  util::jsonutil::JsonWriter w;
  w.BeginObject().Key("scheduleId").String(schedule->id()).EndObject();
  return c.SendJson(201, w.Take());
}

base::Status GetSchedule(Public& api, server::Ctx& c) {
  auto [user, uerr] = GetUserFromContext(c);
  if (uerr) return WriteError(c, *uerr);
  auto [id, err] = ScheduleIdParam(c, "GetScheduleRequest");
  if (err) return WriteError(c, *err);
  auto [view, ferr] = FetchSchedule(api, c.Context(), *user, id);
  if (ferr) return WriteError(c, *ferr);
  // Checked after the error, because FetchSchedule reports a missing schedule as an empty view
  // with no error.
  if (!view) return WriteError(c, NotFoundError(kSchedule, id));
  // Sent as a value tree rather than finished JSON, which keeps the field markers needed to mask
  // the response for an admin token.
  return SendRecord(c, 200, view->ToValue());
}

base::Status ListSchedules(Public& api, server::Ctx& c) {
  auto [user, uerr] = GetUserFromContext(c);
  if (uerr) return WriteError(c, *uerr);
  auto [db, dberr] = UserDatabase(api, *user);
  if (dberr) return WriteError(c, *dberr);
  auto schedules = db->ListUserSchedules(c.Context(), user->id());
  if (!schedules) return WriteError(c, InternalServerError(schedules.error().ToString()));
  std::vector<RedactValue> list;
  for (const auto& s : *schedules) {
    ScheduleView view = FromProtoSchedule(s);
    // One state read per schedule, so the cost grows with the length of the list. The first
    // failure ends the request with an error instead of a partial list.
    if (auto err = FillStates(c.Context(), *db, user->id(), s.id(), view)) {
      return WriteError(c, *err);
    }
    list.push_back(view.ToValue());
  }
  return SendRecord(c, 200, RedactValue::List(std::move(list)));
}

base::Status PauseSchedules(Public& api, server::Ctx& c) { return SetPauseResume(api, c, true); }
base::Status ResumeSchedules(Public& api, server::Ctx& c) { return SetPauseResume(api, c, false); }

base::Status DeleteSchedule(Public& api, server::Ctx& c) {
  auto [user, uerr] = GetUserFromContext(c);
  if (uerr) return WriteError(c, *uerr);
  auto [raw, err] = ScheduleIdParam(c, "DeleteScheduleRequest");
  if (err) return WriteError(c, *err);
  // Decoded after the required check and before the id is logged or used, so the log line and the
  // database both see the same decoded id. A broken escape is answered as a bad request.
  auto id = PathUnescape(raw);
  if (!id) return WriteError(c, BadRequestError(id.error().ToString()));
  api.Log().Info().Msg("deleting schedule " + *id + " of user " + user->id());
  auto [db, dberr] = UserDatabase(api, *user);
  if (dberr) return WriteError(c, *dberr);
  if (auto st = db->DeleteSchedule(c.Context(), user->id(), *id); !st) {
    return WriteError(c, InternalServerError(st.error().ToString()));
  }
  return c.SendString(200, "");
}

}  // namespace handlers

}  // namespace zolvex::api::publicapi
