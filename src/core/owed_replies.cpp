/*
 * Answers questions about the owed replies that a reply of a given form could be, scanning the
 * whole list each time. The queries share could_be as their filter, so a record whose `end` is not
 * after `since` no longer counts. The time queries return nullopt when nothing matches.
 */
#include "core/owed_replies.h"

#include <algorithm>

namespace torva {

bool OwedReplies::owes(ReplyForm form, Clock::time_point since) const {
    return std::ranges::any_of(owed_, [&](const OwedReply &o) { return could_be(o, form, since); });
}

std::optional<OwedReplies::Clock::time_point> OwedReplies::earliest_sent(ReplyForm form,
                                                                         Clock::time_point since) const {
    std::optional<Clock::time_point> earliest;
    for (const auto &o : owed_)
        if (could_be(o, form, since) && (!earliest || o.sent < *earliest)) earliest = o.sent;
    return earliest;
}

std::optional<OwedReplies::Clock::time_point> OwedReplies::latest_due(ReplyForm form, Clock::time_point since) const {
    // A `due` already past still counts: only `end` decides whether a record takes part.
    std::optional<Clock::time_point> latest;
    for (const auto &o : owed_)
        if (could_be(o, form, since) && (!latest || o.due > *latest)) latest = o.due;
    return latest;
}

std::optional<OwedReplies::Clock::time_point> OwedReplies::latest_end(ReplyForm form, Clock::time_point since) const {
    std::optional<Clock::time_point> latest;
    for (const auto &o : owed_)
        if (could_be(o, form, since) && (!latest || o.end > *latest)) latest = o.end;
    return latest;
}

bool OwedReplies::forget_past(Clock::time_point now) {
    // A record ending exactly at `now` goes too, matching could_be, which needs `end` after
    // `since`.
    return std::erase_if(owed_, [&](const OwedReply &o) { return o.end <= now; }) > 0;
}

} // namespace torva
