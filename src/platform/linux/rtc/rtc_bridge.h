// WebRTC data channels for a web view that has none of its own (Debian's
// WebKitGTK): installs the page-side shim (web/rtc-shim.js) before the
// page's scripts, binds the call "sfRtc" that carries its commands to the
// native engine, and delivers the engine's events back into the page.
#pragma once

#include <memory>
#include <string>

#include "webview.h"

class RtcEngine;
class RtcEventQueue;
class RtcPageWatch;
class ViewGuard;

class RtcBridge {
public:
    // Call before navigating. Only documents of page_origin
    // ("http://127.0.0.1:PORT") get the shim and may reach the engine; every
    // new document closes the previous one's connections, and so does a page
    // that stops answering for 5 s or whose web process ends.
    RtcBridge(webview_t w, std::string page_origin);
    ~RtcBridge();

    // After the UI loop has ended: closes every channel, gives the peers a
    // moment to hear it, and stops the engine. With STONEFOLD_RTC_STATS set
    // in the environment it then writes to standard error the longest time
    // the UI thread spent in one bridge call and in one event delivery (for
    // the benchmark).
    void shutdown();

private:
    template <typename Work>
    void timed(double& longest_ms, Work work);

    std::string page_origin_;
    double longest_call_ms_ = 0;
    double longest_delivery_ms_ = 0;
    bool stopped_ = false;
    std::unique_ptr<ViewGuard> view_;
    std::shared_ptr<RtcEventQueue> events_;  // shared with the page's delivery answers
    std::unique_ptr<RtcEngine> engine_;
    std::unique_ptr<RtcPageWatch> page_watch_;
};
