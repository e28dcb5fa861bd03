// The parts of the HTTP client that do not depend on the platform: the policy over the hops of a
// request, which each platform's transport makes.

#include "platform/http_client.h"

#include <algorithm>
#include <new>
#include <utility>
#include <vector>

#include "platform/http_text.h"

namespace qv {
namespace {

bool is_redirect_status(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

HttpFailure request_failure(Error error) { return {HttpFailure::Stage::Request, std::move(error)}; }

// The budget left at a hop's start, or nullopt when it has run out.
std::optional<HttpBudget> budget_left(const HttpClientSettings& settings,
                                      std::chrono::steady_clock::time_point start) {
  HttpBudget budget;
  if (settings.timeout.count() <= 0) return budget;
  budget.deadline = start + settings.timeout;
  budget.left =
      std::chrono::duration_cast<std::chrono::milliseconds>(*budget.deadline - settings.now());
  if (budget.left.count() <= 0) return std::nullopt;
  return budget;
}

}  // namespace

// A transport per request, and the policy over its hops.
std::optional<HttpFailure> HttpClient::get(std::string_view url, HttpResponseHandler& handler) {
  const auto start = settings_.now();
  const std::unique_ptr<HttpTransport> transport = make_http_transport(settings_);
  if (Result<void> r = transport->open(); !r.ok()) return request_failure(r.error());

  std::string current(url);
  for (int redirects = 0;; ++redirects) {
    const std::optional<HttpBudget> budget = budget_left(settings_, start);
    if (!budget) return request_failure(transport->budget_spent());
    // Every transport connects to what this reading of the URL says, never to what a second
    // parser makes of the text.
    Result<HttpUrl> parsed = parse_http_url(current);
    if (!parsed.ok()) return request_failure(parsed.error());
    HttpHopPolicy policy(handler);
    const Result<void> sent = transport->round_trip(parsed.value(), *budget, policy);

    if (policy.failure()) return policy.failure();
    if (!policy.location()) {
      if (!sent.ok()) {
        return HttpFailure{
            policy.head_delivered() ? HttpFailure::Stage::Body : HttpFailure::Stage::Request,
            sent.error()};
      }
      if (policy.head_delivered()) return std::nullopt;
      return request_failure(Error("the connection closed inside the response head"));
    }

    // The hop was ended at the redirect's head, so how the transport ended says nothing.
    const std::string target = resolve_url_reference(current, *policy.location());
    if (redirects == settings_.max_redirects) {
      return request_failure(
          Error("more than " + std::to_string(settings_.max_redirects) + " redirects"));
    }
    if (!handler.may_follow_redirect(target)) {
      return request_failure(Error("redirect to " + target + " refused"));
    }
    current = target;
  }
}

std::chrono::steady_clock::time_point HttpClientSettings::now() const {
  return clock ? clock() : std::chrono::steady_clock::now();
}

Error describe_exception(const std::exception_ptr& thrown) {
  try {
    std::rethrow_exception(thrown);
  } catch (const std::bad_alloc&) {
    return Error("out of memory while reading the response");
  } catch (const std::exception& e) {
    return Error(std::string("reading the response failed: ") + e.what());
  } catch (...) {
    return Error("reading the response failed");
  }
}

bool HttpHopPolicy::on_head_line(std::string_view line) {
  head_bytes_ += line.size();
  Result<void> r = check_response_head_line(line, head_bytes_);
  if (r.ok() && at_status_line_) r = check_response_status_line(line);
  if (!r.ok()) {
    failure_ = request_failure(r.error());
    return false;
  }
  // The empty line ends a head; an interim head's is followed by the next status line.
  at_status_line_ = line == "\r\n" || line == "\n";
  return true;
}

bool HttpHopPolicy::on_head(int status, std::string_view fields) {
  if (status < 200) return true;  // an interim head; the real one follows
  if (is_redirect_status(status)) {
    const std::vector<std::string_view> location = header_field_values(fields, "Location");
    if (!location.empty() && !location.front().empty()) {
      location_ = std::string(location.front());
      return false;
    }
  }
  Result<std::optional<std::uint64_t>> length = read_declared_length(fields);
  if (!length.ok()) {
    failure_ = request_failure(length.error());
    return false;
  }
  HttpResponseHead& head = delivered_.emplace();
  head.status = status;
  head.content_length = length.value();
  return call_handler([&] { return handler_.on_head(head); });
}

bool HttpHopPolicy::on_body(std::span<const std::uint8_t> chunk) {
  if (!delivered_) return true;
  if (const std::optional<std::uint64_t> declared = delivered_->content_length) {
    chunk = chunk.first(
        static_cast<std::size_t>(std::min<std::uint64_t>(chunk.size(), *declared - body_bytes_)));
  }
  if (chunk.empty()) return true;
  body_bytes_ += chunk.size();
  return call_handler([&] { return handler_.on_body(chunk); });
}

void HttpHopPolicy::on_exception(const std::exception_ptr& thrown) {
  failure_ = HttpFailure{delivered_ ? HttpFailure::Stage::Body : HttpFailure::Stage::Request,
                         describe_exception(thrown)};
}

template <typename Deliver>
bool HttpHopPolicy::call_handler(Deliver deliver) {
  try {
    if (Result<void> r = deliver(); !r.ok()) {
      failure_ = HttpFailure{HttpFailure::Stage::Handler, r.error()};
      return false;
    }
    return true;
  } catch (...) {
    // Thrown after the head was delivered (on_head has set it): a failure of the body.
    on_exception(std::current_exception());
    return false;
  }
}

}  // namespace qv
