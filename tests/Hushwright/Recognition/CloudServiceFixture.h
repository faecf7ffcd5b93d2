#pragma once
// A loopback OpenAI-compatible service and the CloudServices pointed at it,
// for the upload and style-rewrite tests. The main queue runs on a virtual
// clock; the exchanges run on a real network thread.

#include "Hushwright/Recognition/CloudTranscriber.h"
#include "Platform/Cancellation.h"
#include "Platform/ManualMainQueue.h"
#include "Platform/SerialExecutor.h"
#include "VoiceCore/CloudRecognition.h"
#include "support/AwaitFuture.h"
#include "support/FakeSecretStore.h"
#include "support/LoopbackHttpsServer.h"

#include <gtest/gtest.h>
#include <map>
#include <mutex>
#include <thread>

namespace CloudTesting {

// One part of a multipart body as the service parsed it.
struct Part {
    std::string filename, contentType, content;
    bool operator==(const Part&) const = default;
};

// What the service saw of the last request. The service parses multipart
// bodies into parts (body stays empty); the exact bytes are checked apart.
struct Seen {
    int requests = 0;
    std::string method, path, authorization, contentType, contentLength, body;
    std::map<std::string, Part> parts;
};

class CloudServiceFixture : public ::testing::Test {
protected:
    using Handler = std::function<void(const httplib::Request&, httplib::Response&)>;

    // Serves `path` with `reply` (which the test may change between requests).
    void serve(const std::string& path) {
        server.routes().Post(path, [this](const httplib::Request& req, httplib::Response& res) {
            {
                std::lock_guard lock(mutex_);
                ++seen_.requests;
                seen_.method = req.method;
                seen_.path = req.path;
                seen_.authorization = req.get_header_value("Authorization");
                seen_.contentType = req.get_header_value("Content-Type");
                seen_.contentLength = req.get_header_value("Content-Length");
                seen_.body = req.body;
                seen_.parts.clear();
                for (const auto& [name, part] : req.files)
                    seen_.parts[name] = {part.filename, part.content_type, part.content};
            }
            Handler handler;
            {
                std::lock_guard lock(mutex_);
                handler = reply;
            }
            handler(req, res);
        });
        server.start();
    }

    Seen seen() {
        std::lock_guard lock(mutex_);
        return seen_;
    }
    void setReply(Handler handler) {
        std::lock_guard lock(mutex_);
        reply = std::move(handler);
    }
    // A reply that only comes when the server stops: a service that never answers.
    void replyNever() {
        setReply([this](const httplib::Request&, httplib::Response& res) {
            server.waitForStop();
            res.status = 500;
        });
    }
    void replyWith(int status, std::string body, std::string type = "application/json") {
        setReply([status, body, type](const httplib::Request&, httplib::Response& res) {
            res.status = status;
            res.set_content(body, type.c_str());
        });
    }
    // The service's thread does not post to the queue, so this polls.
    void waitForRequests(int n) {
        const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (seen().requests < n && std::chrono::steady_clock::now() < limit)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        ASSERT_GE(seen().requests, n) << "the request never reached the service";
    }

    // Runs the main queue until the future is ready.
    template <class T> Platform::Outcome<T> await(const Platform::Future<T>& f) {
        return TestSupport::awaitOutcome(queue, f);
    }

    static std::string errorText(const std::exception_ptr& error) {
        try {
            std::rethrow_exception(error);
        } catch (const VoiceCore::CloudError& e) {
            return "CloudError: " + e.errorDescription();
        } catch (const Platform::HttpError& e) {
            return "HttpError " + std::to_string(static_cast<int>(e.kind()));
        } catch (const Platform::CancellationError&) {
            return "cancelled";
        } catch (const std::exception& e) {
            return std::string("other: ") + e.what();
        }
    }
    static std::string cloudError(const VoiceCore::CloudError& e) {
        return "CloudError: " + e.errorDescription();
    }
    static std::string httpError(Platform::HttpError::Kind kind) {
        return "HttpError " + std::to_string(static_cast<int>(kind));
    }

    TestSupport::LoopbackHttpsServer server;
    Platform::ManualMainQueue queue;
    Platform::SerialExecutor network{"test.network"};
    std::unique_ptr<Platform::HttpClient> http = Platform::makeHttpClient({.caBundle = server.caBundle()});
    TestSupport::FakeSecretStore store;
    Hushwright::CloudKeychain keys{store};
    Hushwright::CloudServices services{queue, network, *http, keys, server.url("/v1"), nullptr};

private:
    std::mutex mutex_;
    Seen seen_;
    Handler reply = [](const httplib::Request&, httplib::Response& res) { res.status = 500; };
};

} // namespace CloudTesting
