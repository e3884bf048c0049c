/*
 * Collects tags from several sources and sends the merged set to the service when it has changed.
 * Each source has a queue and a feeder thread that cleans its payloads and stores the newest one
 * under the source's name; the tick loop merges the stored sets and compares the result with the
 * last accepted one. Shutdown runs in order: the loop is stopped, then the queues are closed, then
 * the feeders are joined.
 */
#include "api/tagsync.h"

#include <algorithm>

#include "log/log.h"

namespace zi::api::tagsync {

namespace {

bool Allowed(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
         c == ',' || c == ':' || c == '_' || c == '#' || c == '-';
}

// Length of the valid UTF-8 sequence at s[i], or 1 for a byte that starts
// none (which then counts as one character of its own).
size_t Utf8Len(std::string_view s, size_t i) {
  const unsigned char c = s[i];
  size_t n = 0;
  uint32_t min = 0;
  // C0 and C1 are left out because they could only begin overlong forms.
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2;
    min = 0x80;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3;
    min = 0x800;
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4;
    min = 0x10000;
  } else {
    return 1;
  }
  // A sequence cut off by the end of the text counts byte by byte.
  if (i + n > s.size()) return 1;
  // The mask keeps the payload bits of the first byte. For E2 82 AC, n is 3 and the mask 0x0F,
  // giving 2, then 0x82, then 0x20AC.
  uint32_t cp = c & (0xFF >> (n + 1));
  for (size_t k = 1; k < n; k++) {
    const unsigned char cc = s[i + k];
    if ((cc & 0xC0) != 0x80) return 1;
    cp = (cp << 6) | (cc & 0x3F);
  }
  // Rejects overlong forms, such as E0 80 80 which decodes to 0, as well as surrogates and values
  // past the Unicode range.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 1;
  return n;
}

// The output holds only allowed characters, so cleaning it again changes nothing; Sync relies on
// this when it cleans stored tags a second time.
std::string Clean(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    if (Allowed(static_cast<unsigned char>(s[i]))) {
      out += s[i++];
    } else {
      out += '_';
      i += Utf8Len(s, i);
    }
  }
  return out;
}

std::string ListText(const std::vector<api::Tag>& tags) {
  std::string out = "[";
  for (size_t i = 0; i < tags.size(); i++) {
    if (i > 0) out += ' ';
    out += "{" + tags[i].key + " " + tags[i].value + "}";
  }
  return out + "]";
}

}  // namespace

// Distinct keys can meet after cleaning: "a b" and "a/b" both become "a_b" and compete for one
// place. Values are compared as text, so "9" beats "10".
std::vector<api::Tag> CleanupTagNameValue(const std::vector<api::Tag>& tags) {
  std::map<std::string, std::string> best;
  for (const auto& t : tags) {
    std::string key = Clean(t.key);
    if (key.empty()) continue;
    std::string value = Clean(t.value);
    auto it = best.find(key);
    if (it == best.end()) {
      best.emplace(std::move(key), std::move(value));
    } else if (value >= it->second) {
      it->second = std::move(value);
    }
  }
  std::vector<api::Tag> out;
  out.reserve(best.size());
  for (auto& [k, v] : best) out.push_back({k, v});
  return out;
}

TagSyncer::TagSyncer(uint64_t host, std::shared_ptr<polytick::Subscriber> subscription,
                     std::shared_ptr<api::Client> api, std::string mode)
    : host_(host), sub_(std::move(subscription)), api_(std::move(api)), mode_(std::move(mode)) {}

std::unique_ptr<TagSyncer> NewSyncer(uint64_t host,
                                     std::shared_ptr<polytick::Subscriber> subscription,
                                     std::shared_ptr<api::Client> api, std::string mode) {
  // The first push comes a whole period after start, like every later one.
  subscription->SetPeriod(kSyncPeriod, 0);
  auto s =
      std::make_unique<TagSyncer>(host, std::move(subscription), std::move(api), std::move(mode));
  // The thread starts only once the object is complete. Its raw pointer stays valid because the
  // destructor joins the loop and moving the unique_ptr does not move the object.
  s->loop_ = std::thread([p = s.get()] { p->Loop(); });
  return s;
}

TagSyncer::~TagSyncer() {
  // The loop runs until its tick queue ends, so unsubscribing has to come before the wait.
  sub_->Unsubscribe();
  WaitLoop();
  {
    // Feeders end only when their queues close. The lock is dropped before joining them, since
    // Feed needs it to finish.
    base::MutexLock lock(mu_);
    for (auto& q : queues_) q->Close();
  }
  WaitSources();
}

base::Chan<api::TagsPayload>& TagSyncer::AddSource(const std::string& name) {
  base::MutexLock lock(mu_);
  // A name is still found here after its source closed with tags; one that closed without any was
  // erased by Feed and can be registered again.
  if (auto it = sources_.find(name); it != sources_.end()) {
    log::Fatalln("tag source", name, "already registered:", it->second);
  }
  sources_[name] = true;
  // Held by pointer so that the queue keeps its address when the vector grows; the caller and the
  // feeder both keep references to it.
  queues_.push_back(std::make_unique<base::Chan<api::TagsPayload>>(1));
  auto& q = *queues_.back();
  feeders_.emplace_back([this, name, &q] { Feed(name, q); });
  return q;
}

void TagSyncer::Feed(const std::string& name, base::Chan<api::TagsPayload>& queue) {
  while (auto payload = queue.Recv()) {
    // Each payload replaces the source's previous one; they are not merged.
    api::TagsPayload stored;
    // Sources only add; their removals are ignored.
    stored.additions = CleanupTagNameValue(payload->additions.value_or(std::vector<api::Tag>{}));
    base::MutexLock lock(mu_);
    tags_[name] = std::move(stored);
  }
  // A source that ends with tags keeps them and stays counted. One that ends without any is
  // removed, so that mirror mode does not wait for it for ever.
  base::MutexLock lock(mu_);
  auto it = tags_.find(name);
  if (it != tags_.end() && it->second.additions && !it->second.additions->empty()) {
    sources_[name] = false;
  } else {
    sources_.erase(name);
    tags_.erase(name);
  }
}

void TagSyncer::WaitSources() {
  for (;;) {
    // Threads are taken out under the lock and joined outside it, because Feed takes the same
    // lock. The outer loop picks up sources added meanwhile.
    std::vector<std::thread> done;
    {
      base::MutexLock lock(mu_);
      if (feeders_.empty()) return;
      done.swap(feeders_);
    }
    for (auto& t : done) t.join();
  }
}

void TagSyncer::WaitLoop() {
  if (loop_.joinable()) loop_.join();
}

void TagSyncer::Loop() {
  auto& ticks = sub_->C();
  while (ticks.Recv()) Sync();
  sub_->Unsubscribe();
}

void TagSyncer::Sync() {
  base::MutexLock sync_lock(loop_mu_);
  std::vector<api::Tag> combined;
  {
    base::MutexLock lock(mu_);
    size_t with_tags = 0;
    for (const auto& [name, payload] : tags_) {
      if (payload.additions && !payload.additions->empty()) with_tags++;
    }
    if (with_tags == 0) return;
    // With two sources registered and only one holding tags, mirror mode skips this pass; sending
    // now would remove the other source's tags from the service.
    if (mode_ == "mirror" && with_tags != sources_.size()) return;
    for (const auto& [name, payload] : tags_) {
      if (payload.additions) {
        combined.insert(combined.end(), payload.additions->begin(), payload.additions->end());
      }
    }
  }
  // Settles keys shared between sources: env=dev from one and env=prod from another leave
  // env=prod.
  std::vector<api::Tag> cleaned = CleanupTagNameValue(combined);
  // Keys are unique in both lists, so equal size plus every old tag being found means the sets are
  // equal.
  if (cleaned.size() == last_sent_.size()) {
    bool all_in = std::all_of(last_sent_.begin(), last_sent_.end(), [&](const api::Tag& t) {
      return std::any_of(cleaned.begin(), cleaned.end(),
                         [&](const api::Tag& n) { return n.key == t.key && n.value == t.value; });
    });
    if (all_in) return;
  }
  api::TagsPayload payload;
  payload.additions = cleaned;
  if (mode_ == "mirror") payload.removals = std::vector<std::string>{"*"};
  api::Outcome out = api_->Hosts().ModifyTags(host_, payload);
  if (out.error) {
    log::Warn("can't update tags:", *out.error);
    return;
  }
  // Stricter than the error check: a 202, for example, also leaves the old set in place.
  if (out.response && out.response->status_code != 200) {
    log::Warn("can't update tags: HTTP", out.response->status_code);
    return;
  }
  log::Println("updated tags to", ListText(cleaned));
  // Only a set the service took counts as sent, so a failed update is tried
  // again on the next period instead of waiting for the set to change.
  last_sent_ = std::move(cleaned);
}

void AddHostTags(Syncer& syncer, const std::vector<std::string>& host_tags) {
  if (host_tags.empty()) return;
  std::string list = "[";
  for (size_t i = 0; i < host_tags.size(); i++) list += (i ? " " : "") + host_tags[i];
  log::Println("Host tagged as:", list + "]");
  api::TagsPayload payload;
  payload.additions.emplace();
  // An item is not split: "env:prod" stays one key, as the colon is an allowed character.
  for (const auto& item : host_tags) payload.additions->push_back({item, ""});
  auto& q = syncer.AddSource(std::string(kHostTagsSource));
  q.Send(std::move(payload));
  // Closing after the send lets the feeder store the payload first and then mark the source as
  // finished with tags.
  q.Close();
}

}  // namespace zi::api::tagsync
