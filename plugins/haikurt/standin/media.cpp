// The stand-in Media Kit: node registry, roster calls, event loopers,
// buffers and the system mixer.
#include "kits.h"
#include "system.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>

// Keeps an in-process table of media nodes, running loopers and connections, and answers roster
// calls from it. A typical roster call first asks the current MediaSystem through step() whether
// to fail, then looks the node up and runs its hook through hook(), which holds the node's hook
// lock and afterwards waits for a looper to catch up. Buffers go from a BBufferGroup through
// SendBuffer() to the current MediaSystem, provided Connect() has recorded the connection. Loopers
// handle timed events on their own threads, by the current system's clock. Where both locks are
// held, the hook lock is taken before the registry lock.
const media_node media_node::null{};
const media_source media_source::null{};
const media_destination media_destination::null{};
const media_raw_audio_format media_raw_audio_format::wildcard{};

namespace standin {

namespace {

MediaSystem defaultSystem;
// Not null at any time, because SetMediaSystem() turns null into the default. Atomic, since looper
// threads read it while another thread may swap it.
std::atomic<MediaSystem *> currentSystem{&defaultSystem};

// The system's own nodes: always there, never counted.
class Mixer : public BMediaNode {
public:
    Mixer() : BMediaNode("Audio Mixer") { AddNodeKind(B_BUFFER_CONSUMER | B_SYSTEM_MIXER); }
    BMediaAddOn *AddOn(int32 *) const override { return nullptr; }
};

// Made by BMediaRoster::Connect(). SendBuffer() matches on source and destination, Disconnect() on
// the producer as well.
struct Connection {
    media_node_id producer;
    media_source source;
    media_destination destination;
};

struct Registry {
    // Not recursive: code holding it must not call find_node(), TimeSource() or a node hook, which
    // take it or may take it.
    std::mutex lock;
    // Plain pointers without a reference. Release() erases the entry before it deletes the node.
    std::map<media_node_id, BMediaNode *> nodes;
    std::vector<BMediaEventLooper *> loopers;  // running
    std::vector<Connection> connections;
    // Counts up and does not reuse an id. The system nodes are added before others, so the mixer
    // gets 1, the clock 2 and the first registered node 3.
    media_node_id nextId = 1;
    Mixer *mixer = nullptr;
    BTimeSource *timeSource = nullptr;
    // Id of the mixer input that GetFreeInputsFor() offers; a successful Connect() moves it on.
    int32 nextInput = 0;
};

constexpr port_id kPortBase = 1000;

// Built on first use, so it is ready even for callers that run during static initialisation.
Registry &registry()
{
    static Registry r;
    return r;
}

// Declared ahead because ensure_system_nodes() needs it, while its body needs StandinNodeAccess,
// which comes later.
void add_node_locked(Registry &r, BMediaNode *n);

// The caller holds r.lock. Calls after the first find r.mixer set and do nothing.
void ensure_system_nodes(Registry &r)
{
    if (!r.mixer) {
        // Live for the whole process, like the media server's own nodes.
        static Mixer mixer;
        static BTimeSource timeSource("System clock");
        r.mixer = &mixer;
        r.timeSource = &timeSource;
        add_node_locked(r, &mixer);
        add_node_locked(r, &timeSource);
    }
}

}  // namespace

// Microseconds on a steady clock, counted from the first call, so time starts near 0 and does not
// jump when the wall clock is changed.
bigtime_t MediaSystem::Now()
{
    using namespace std::chrono;
    static const steady_clock::time_point origin = steady_clock::now();
    return duration_cast<microseconds>(steady_clock::now() - origin).count();
}

// Only the pointer is kept: a system passed in must stay alive for as long as it is current. Null
// goes back to the default.
void SetMediaSystem(MediaSystem *system) { currentSystem.store(system ? system : &defaultSystem); }

MediaSystem &CurrentMediaSystem() { return *currentSystem.load(); }

void SettleLoopers()
{
    // Not under the registry lock: a looper at work needs it.
    std::vector<BMediaEventLooper *> loopers;
    {
        Registry &r = registry();
        std::lock_guard<std::mutex> g(r.lock);
        loopers = r.loopers;
    }
    // The copied list holds plain pointers, so the loopers in it must outlive this loop.
    for (BMediaEventLooper *l : loopers)
        l->Settle();
}

// Leaves out the two system nodes: with the mixer, the clock and one registered node in the table
// the result is 1.
int RegisteredNodeCount()
{
    Registry &r = registry();
    std::lock_guard<std::mutex> g(r.lock);
    int n = 0;
    for (auto &e : r.nodes)
        if (e.second != r.mixer && e.second != r.timeSource)
            n++;
    return n;
}

}  // namespace standin

using standin::CurrentMediaSystem;
using standin::registry;
using standin::Registry;
using standin::Connection;

struct StandinNodeAccess {
    // The caller holds r.lock. The port follows from the id, so node 3 gets port 1003, and
    // find_by_port() can tell nodes apart by it.
    static void add(Registry &r, BMediaNode *n)
    {
        n->id_ = r.nextId++;
        n->port_ = standin::kPortBase + n->id_;
        // A time source is not given another clock to follow; other nodes start out on the system
        // clock.
        if (!dynamic_cast<BTimeSource *>(n))
            n->timeSource_ = r.timeSource ? r.timeSource->id_ : -1;
        r.nodes[n->id_] = n;
    }
    static void setRunMode(BMediaNode *n, BMediaNode::run_mode m) { n->runMode_ = m; }
    static void setTimeSource(BMediaNode *n, media_node_id t) { n->timeSource_ = t; }
    // Counts the reference that GetNodeFor() hands out and ReleaseNode() gives back.
    static void acquire(BMediaNode *n) { ++n->refs_; }
    // Lets a proxy carry the id of the real clock without being entered in the registry.
    static void setId(BTimeSource *t, media_node_id id) { t->id_ = id; }
};

namespace standin {
namespace {

void add_node_locked(Registry &r, BMediaNode *n) { StandinNodeAccess::add(r, n); }

// Takes the registry lock itself, so the caller must not hold it. Gives null for an unknown id. No
// reference is added, so the pointer is good only while somebody else keeps the node alive.
BMediaNode *find_node(media_node_id id)
{
    Registry &r = registry();
    std::lock_guard<std::mutex> g(r.lock);
    ensure_system_nodes(r);
    auto it = r.nodes.find(id);
    return it == r.nodes.end() ? nullptr : it->second;
}

// The table is keyed by id, so this walks it from end to end. Null if no node has the port.
BMediaNode *find_by_port(port_id port)
{
    Registry &r = registry();
    std::lock_guard<std::mutex> g(r.lock);
    for (auto &e : r.nodes)
        if (e.second->ControlPort() == port)
            return e.second;
    return nullptr;
}

// Both are static objects. Release() asks this first, because counting them down to zero would
// delete something that did not come from new.
bool is_system_node(BMediaNode *n)
{
    Registry &r = registry();
    return n == r.mixer || n == r.timeSource;
}


}  // namespace
}  // namespace standin

// ---- buffers ----

void BBuffer::Recycle() { group_->recycle(this); }

// Allocates all buffers up front; later requests only move pointers. With a zero size or a count
// below 1 both lists stay empty, initStatus_ holds B_BAD_VALUE and RequestBuffer() returns null.
BBufferGroup::BBufferGroup(size_t size, int32 count, uint32, uint32)
{
    if (size == 0 || count <= 0) {
        initStatus_ = B_BAD_VALUE;
        return;
    }
    for (int32 i = 0; i < count; i++)
        buffers_.push_back(new BBuffer(this, size));
    // buffers_ keeps every buffer for the destructor, while free_ lists those not handed out at
    // the moment.
    free_ = buffers_;
}

// Deletes buffers that are still handed out too, so users must be done with them before the group
// goes.
BBufferGroup::~BBufferGroup()
{
    for (BBuffer *b : buffers_)
        delete b;
}

// A negative timeout waits without limit, 0 only looks, and 5000 waits up to 5 ms. Null means a
// bad group, a size that is too large, or a timeout.
BBuffer *BBufferGroup::RequestBuffer(size_t size, bigtime_t timeout)
{
    std::unique_lock<std::mutex> l(lock_);
    // All buffers have the same size, so looking at the first is enough, and a size that does not
    // fit is refused at once instead of waiting in vain.
    if (initStatus_ != B_OK || buffers_.empty() || size > buffers_.front()->SizeAvailable())
        return nullptr;
    auto ready = [&] { return !free_.empty(); };
    if (timeout < 0)
        available_.wait(l, ready);
    else if (!available_.wait_for(l, std::chrono::microseconds(timeout), ready))
        return nullptr;
    // Takes the buffer that came back last. Its header is cleared so that the previous user's
    // values do not show up again.
    BBuffer *b = free_.back();
    free_.pop_back();
    b->header_ = media_header{};
    return b;
}

void BBufferGroup::recycle(BBuffer *buffer)
{
    {
        std::lock_guard<std::mutex> g(lock_);
        // A buffer recycled twice must be listed once, or two later requests would get the same
        // buffer.
        if (std::find(free_.begin(), free_.end(), buffer) == free_.end())
            free_.push_back(buffer);
    }
    // One returned buffer can serve one waiter, so waking a single one is enough.
    available_.notify_one();
}

// ---- nodes ----

BMediaNode::BMediaNode(const char *name)
{
    // A null name becomes an empty one. A long name is cut so that the last byte of name_ is left
    // alone, which must therefore already be zero.
    std::strncpy(name_, name ? name : "", sizeof name_ - 1);
}

BMediaNode::~BMediaNode() = default;

BMediaNode *BMediaNode::Acquire()
{
    refs_++;
    return this;
}

// Returns this while references remain and null once the node is deleted, so callers must go on
// with the returned pointer.
BMediaNode *BMediaNode::Release()
{
    if (standin::is_system_node(this))
        return this;
    if (--refs_ > 0)
        return this;
    {
        // The entry goes before the delete so that no lookup finds a dead node. The lock is given
        // back before the delete because a looper's destructor takes it again in Quit().
        Registry &r = registry();
        std::lock_guard<std::mutex> g(r.lock);
        r.nodes.erase(id_);
    }
    delete this;
    return nullptr;
}

media_node BMediaNode::Node() const
{
    media_node n;
    n.node = id_;
    n.port = port_;
    n.kind = static_cast<uint32>(kinds_);
    return n;
}

// Takes the registry lock, so it must not be called with that lock held.
BTimeSource *BMediaNode::TimeSource() const
{
    Registry &r = registry();
    std::lock_guard<std::mutex> g(r.lock);
    standin::ensure_system_nodes(r);
    return r.timeSource;
}

status_t BMediaNode::ReportError(node_error, const BMessage *) { return B_OK; }
// The empty hooks let a node class override only those it needs; the roster can call them on any
// node.
void BMediaNode::SetRunMode(run_mode) {}
void BMediaNode::NodeRegistered() {}
void BMediaNode::Start(bigtime_t) {}
void BMediaNode::Stop(bigtime_t, bool) {}
status_t BMediaNode::HandleMessage(int32, const void *, size_t) { return B_ERROR; }

// Asks the current system on each call, so a swapped MediaSystem changes the time for existing
// time sources, proxies included.
bigtime_t BTimeSource::Now() const { return CurrentMediaSystem().Now(); }

BBufferProducer::BBufferProducer(media_type producerType) : BMediaNode("producer"), producerType_(producerType)
{
    AddNodeKind(B_BUFFER_PRODUCER);
}

status_t BBufferProducer::GetLatency(bigtime_t *outLatency)
{
    *outLatency = 0;
    return B_OK;
}

void BBufferProducer::LatencyChanged(const media_source &, const media_destination &, bigtime_t, uint32) {}

// Passes a buffer on only if one recorded connection has both this source and this destination. On
// an error the buffer is not recycled here, so the caller still has it to deal with.
status_t BBufferProducer::SendBuffer(BBuffer *buffer, const media_source &source,
                                     const media_destination &destination)
{
    if (!buffer)
        return B_BAD_VALUE;
    {
        Registry &r = registry();
        std::lock_guard<std::mutex> g(r.lock);
        bool found = false;
        for (const auto &c : r.connections)
            found = found || (c.source == source && c.destination == destination);
        if (!found)
            return B_MEDIA_BAD_DESTINATION;
    }
    // Called with the registry lock given back, so the system may use the registry from here.
    return CurrentMediaSystem().BufferReceived(buffer);
}

// The destination is not looked at: Connect() accepts only the mixer, so its latency is the
// answer. outLatency must not be null, outTimeSource may be.
status_t BBufferProducer::FindLatencyFor(const media_destination &, bigtime_t *outLatency,
                                         media_node_id *outTimeSource)
{
    *outLatency = CurrentMediaSystem().MixerLatency();
    if (outTimeSource)
        *outTimeSource = TimeSource()->ID();
    return B_OK;
}

// ---- event queue and looper ----

status_t BTimedEventQueue::AddEvent(const media_timed_event &event)
{
    // Keeps the queue sorted by time and puts an event behind those of equal time: with 10, 20 and
    // 20 queued, a new 20 goes last. A start queued before a stop for the same moment is thus
    // handled first.
    auto at = std::upper_bound(events_.begin(), events_.end(), event.event_time,
                               [](bigtime_t t, const media_timed_event &e) { return t < e.event_time; });
    events_.insert(at, event);
    return B_OK;
}

// An event goes if both its type and its time match. inclusive counts for before and after only:
// with 10, 20 and 30 queued, B_BEFORE_TIME at 20 drops 10, and also 20 if inclusive.
status_t BTimedEventQueue::FlushEvents(bigtime_t time, time_direction direction, bool inclusive, int32 event)
{
    auto doomed = [&](const media_timed_event &e) {
        if (event != B_ANY_EVENT && e.type != event)
            return false;
        switch (direction) {
        case B_ALWAYS: return true;
        case B_BEFORE_TIME: return e.event_time < time || (inclusive && e.event_time == time);
        case B_AT_TIME: return e.event_time == time;
        case B_AFTER_TIME: return e.event_time > time || (inclusive && e.event_time == time);
        }
        return false;
    };
    // remove_if keeps the order of the events that stay, so the queue remains sorted.
    events_.erase(std::remove_if(events_.begin(), events_.end(), doomed), events_.end());
    return B_OK;
}

// The queue must not be empty; loop() checks HasEvents() first.
media_timed_event BTimedEventQueue::PopFirst()
{
    media_timed_event e = events_.front();
    events_.pop_front();
    return e;
}

BMediaEventLooper::BMediaEventLooper(uint32) : BMediaNode("looper") {}

// Derived fields are already gone when this runs. A class whose HandleEvent() uses its own fields
// has to call Quit() in its own destructor; the second call here then returns early.
BMediaEventLooper::~BMediaEventLooper() { Quit(); }

// Does nothing if the looper is already running, so a second call does not start a second thread.
void BMediaEventLooper::Run()
{
    std::lock_guard<std::recursive_mutex> g(HookLock());
    if (running_)
        return;
    running_ = true;
    quit_ = false;
    {
        Registry &r = registry();
        std::lock_guard<std::mutex> rg(r.lock);
        r.loopers.push_back(this);
    }
    // loop() begins by taking the hook lock, so the new thread waits until this call and any hook
    // around it have let go.
    thread_ = std::thread([this] { loop(); });
}

void BMediaEventLooper::Quit()
{
    {
        std::lock_guard<std::recursive_mutex> g(HookLock());
        if (!running_)
            return;
        // Set under the lock so that loop() cannot miss it between testing quit_ and going to
        // sleep.
        quit_ = true;
        runState_ = B_QUITTING;
    }
    wake_.notify_all();
    // The hook lock is free here because loop() needs it to see quit_ and end; a caller on another
    // thread must not hold it either. The looper's own thread cannot join itself and skips the
    // wait.
    if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id())
        thread_.join();
    {
        Registry &r = registry();
        std::lock_guard<std::mutex> rg(r.lock);
        r.loopers.erase(std::remove(r.loopers.begin(), r.loopers.end(), this), r.loopers.end());
    }
    std::lock_guard<std::recursive_mutex> g(HookLock());
    running_ = false;
    runState_ = B_TERMINATED;
}

void BMediaEventLooper::loop()
{
    // Held during event handling and given up only in the waits. A wait gives back one level of
    // this recursive lock, so it must be held just once there.
    std::unique_lock<std::recursive_mutex> l(HookLock());
    while (!quit_) {
        standin::MediaSystem &sys = CurrentMediaSystem();
        bigtime_t now = sys.Now();
        if (queue_.HasEvents()) {
            // An event is due ahead of its time by both latencies. If they add up to 3000, an
            // event for 10000 is due at 7000, and at 7200 it is dispatched with a lateness of 200.
            bigtime_t due = queue_.FirstEventTime() - eventLatency_ - kSchedulingLatency;
            if (due <= now) {
                media_timed_event e = queue_.PopFirst();
                DispatchEvent(&e, now - due, false);
                // Handles one event per pass, so the clock, quit_ and the head of the queue are
                // looked at afresh after every handler.
                continue;
            }
            // Tells Settle() that nothing due up to this time is left.
            settledAt_ = now;
            wake_.notify_all();
            // A manual clock does not move with real time, so a timeout would mean nothing; the
            // looper sleeps until Settle() or Quit() wakes it. Otherwise it sleeps no longer than
            // until the first event is due.
            if (sys.ManualClock())
                wake_.wait(l);
            else
                wake_.wait_for(l, std::chrono::microseconds(due - now));
        } else {
            settledAt_ = now;
            wake_.notify_all();
            // With a running clock the queue is looked at again after 100 ms at the latest, even
            // if nobody notified.
            if (sys.ManualClock())
                wake_.wait(l);
            else
                wake_.wait_for(l, std::chrono::milliseconds(100));
        }
    }
}

// Returns once the looper has handled what was due at the time of the call. The caller may hold
// the hook lock at no level, or the looper could not run.
void BMediaEventLooper::Settle()
{
    std::unique_lock<std::recursive_mutex> l(HookLock());
    // On the looper's own thread this would wait for itself.
    if (!running_ || thread_.get_id() == std::this_thread::get_id())
        return;
    bigtime_t now = CurrentMediaSystem().Now();
    // Forces a fresh pass. With a manual clock standing at 5000 the old value may already be 5000,
    // and the wait would end before a newly queued event was seen.
    settledAt_ = INT64_MIN;
    wake_.notify_all();
    wake_.wait(l, [&] { return quit_ || settledAt_ >= now; });
}

// The run state changes after HandleEvent(), so the handler still sees the old one. Event types
// other than start and stop leave it as it is.
void BMediaEventLooper::DispatchEvent(const media_timed_event *event, bigtime_t lateness, bool realTimeEvent)
{
    std::lock_guard<std::recursive_mutex> g(HookLock());
    HandleEvent(event, lateness, realTimeEvent);
    if (event->type == BTimedEventQueue::B_START)
        runState_ = B_STARTED;
    else if (event->type == BTimedEventQueue::B_STOP)
        runState_ = B_STOPPED;
}

// Registration is what starts the looper thread. The state is set first, so the thread does not
// see an earlier one.
void BMediaEventLooper::NodeRegistered()
{
    runState_ = B_STOPPED;
    Run();
}

// Only queues the event: the node counts as started when loop() dispatches it. The looper is woken
// by the Settle() in hook().
void BMediaEventLooper::Start(bigtime_t performanceTime)
{
    std::lock_guard<std::recursive_mutex> g(HookLock());
    queue_.AddEvent(media_timed_event(performanceTime, BTimedEventQueue::B_START));
}

void BMediaEventLooper::Stop(bigtime_t performanceTime, bool immediate)
{
    std::lock_guard<std::recursive_mutex> g(HookLock());
    media_timed_event e(performanceTime, BTimedEventQueue::B_STOP);
    // An immediate stop is handled on the caller's thread before this returns, ahead of whatever
    // is queued. The queue itself is left as it is.
    if (immediate)
        DispatchEvent(&e, 0, true);
    else
        queue_.AddEvent(e);
}

// ---- roster ----

namespace {

BMediaRoster theRoster;

// A status other than B_OK makes the roster call return before it has changed anything.
status_t step(const char *call) { return CurrentMediaSystem().Step(call); }

// Runs a node hook serialised with its looper, then lets the looper look at
// its queue again.
// Hooks may call the roster again (a node's Start sets its run mode): only
// the outermost call waits for the looper, once every lock is given back.
thread_local int hookDepth = 0;

// StartNode() raises the depth to 1; a SetRunModeNode() inside Start() goes to 2 and back to 1 and
// does not settle, as the lock is still held. The caller must not hold the registry lock, and f
// must leave the node alive.
template <class F>
void hook(BMediaNode *n, F &&f)
{
    {
        std::lock_guard<std::recursive_mutex> g(n->HookLock());
        hookDepth++;
        f();
        hookDepth--;
    }
    if (hookDepth == 0)
        if (auto *l = dynamic_cast<BMediaEventLooper *>(n))
            l->Settle();
}

// Null both for an unknown id and for a node that is no producer.
BBufferProducer *producer_of(media_node_id id)
{
    return dynamic_cast<BBufferProducer *>(standin::find_node(id));
}

}  // namespace

BMediaRoster *BMediaRoster::Roster(status_t *outError)
{
    if (outError)
        *outError = B_OK;
    return &theRoster;
}

status_t BMediaRoster::RegisterNode(BMediaNode *node)
{
    if (status_t s = step("RegisterNode"))
        return s;
    if (!node)
        return B_BAD_VALUE;
    {
        Registry &r = registry();
        std::lock_guard<std::mutex> g(r.lock);
        standin::ensure_system_nodes(r);
        // An id of 0 or more means the node has been registered before.
        if (node->ID() >= 0)
            return B_MEDIA_BAD_NODE;
        StandinNodeAccess::add(r, node);
    }
    // Comes after the registry lock is given back, since a looper's NodeRegistered() calls Run(),
    // which takes it.
    hook(node, [&] { node->NodeRegistered(); });
    return B_OK;
}

// Takes the node out of the table only: its looper is not stopped and no reference is dropped. A
// second call gives B_MEDIA_BAD_NODE.
status_t BMediaRoster::UnregisterNode(BMediaNode *node)
{
    if (status_t s = step("UnregisterNode"))
        return s;
    Registry &r = registry();
    std::lock_guard<std::mutex> g(r.lock);
    return r.nodes.erase(node->ID()) ? B_OK : B_MEDIA_BAD_NODE;
}

// Success adds a reference that the caller returns with ReleaseNode(), except for the uncounted
// system nodes.
status_t BMediaRoster::GetNodeFor(media_node_id id, media_node *clone)
{
    if (status_t s = step("GetNodeFor"))
        return s;
    BMediaNode *n = standin::find_node(id);
    if (!n)
        return B_MEDIA_BAD_NODE;
    if (!standin::is_system_node(n))
        StandinNodeAccess::acquire(n);
    *clone = n->Node();
    return B_OK;
}

status_t BMediaRoster::GetAudioMixer(media_node *outNode)
{
    if (status_t s = step("GetAudioMixer"))
        return s;
    Registry &r = registry();
    std::lock_guard<std::mutex> g(r.lock);
    standin::ensure_system_nodes(r);
    *outNode = r.mixer->Node();
    return B_OK;
}

status_t BMediaRoster::GetTimeSource(media_node *outNode)
{
    if (status_t s = step("GetTimeSource"))
        return s;
    Registry &r = registry();
    std::lock_guard<std::mutex> g(r.lock);
    standin::ensure_system_nodes(r);
    *outNode = r.timeSource->Node();
    return B_OK;
}

status_t BMediaRoster::SetTimeSourceFor(media_node_id node, media_node_id timeSource)
{
    if (status_t s = step("SetTimeSourceFor"))
        return s;
    BMediaNode *n = standin::find_node(node);
    // A null from find_node() passes through the cast, so an unknown id and a node that is no time
    // source get the same error.
    if (!n || !dynamic_cast<BTimeSource *>(standin::find_node(timeSource)))
        return B_MEDIA_BAD_NODE;
    StandinNodeAccess::setTimeSource(n, timeSource);
    return B_OK;
}

status_t BMediaRoster::GetFreeOutputsFor(const media_node &node, media_output *outFreeOutputs,
                                         int32 bufNumOutputs, int32 *outNumOutputs, media_type filterType)
{
    if (status_t s = step("GetFreeOutputsFor"))
        return s;
    BBufferProducer *p = producer_of(node.node);
    if (!p)
        return B_MEDIA_BAD_NODE;
    int32 found = 0;
    // The cookie is opened, used and disposed of inside one hook, so the looper cannot change the
    // outputs in between. An output is free if it has no destination, and B_MEDIA_UNKNOWN_TYPE
    // lets every type through.
    hook(p, [&] {
        int32 cookie = 0;
        media_output o;
        while (found < bufNumOutputs && p->GetNextOutput(&cookie, &o) == B_OK) {
            if (o.destination == media_destination::null &&
                (filterType == B_MEDIA_UNKNOWN_TYPE || o.format.type == filterType))
                outFreeOutputs[found++] = o;
        }
        p->DisposeOutputCookie(cookie);
    });
    *outNumOutputs = found;
    return B_OK;
}

status_t BMediaRoster::GetFreeInputsFor(const media_node &node, media_input *outFreeInputs,
                                        int32 bufNumInputs, int32 *outNumInputs, media_type filterType)
{
    if (status_t s = step("GetFreeInputsFor"))
        return s;
    Registry &r = registry();
    std::lock_guard<std::mutex> g(r.lock);
    standin::ensure_system_nodes(r);
    *outNumInputs = 0;
    // Only the mixer offers inputs; other ids, unknown ones included, get B_OK and a count of 0.
    if (node.node != r.mixer->ID())
        return B_OK;
    if (bufNumInputs < 1 || (filterType != B_MEDIA_UNKNOWN_TYPE && filterType != B_MEDIA_RAW_AUDIO))
        return B_OK;
    // The mixer always has one more free input.
    media_input in;
    in.node = r.mixer->Node();
    in.destination.port = r.mixer->ControlPort();
    // Two queries in a row offer the same id, since only a successful Connect() takes it.
    in.destination.id = r.nextInput;
    in.format.type = B_MEDIA_RAW_AUDIO;
    in.format.u.raw_audio = media_raw_audio_format::wildcard;
    std::snprintf(in.name, sizeof in.name, "mixer input %d", static_cast<int>(r.nextInput));
    outFreeInputs[0] = in;
    *outNumInputs = 1;
    return B_OK;
}

status_t BMediaRoster::Connect(const media_source &fromArg, const media_destination &toArg,
                               media_format *ioFormat, media_output *outOutput, media_input *outInput)
{
    // Callers pass fields of the records they have us fill.
    const media_source from = fromArg;
    // If toArg is outInput->destination, the reset of *outInput further down would wipe it before
    // it is copied back in.
    const media_destination to = toArg;
    if (status_t s = step("Connect"))
        return s;
    auto *p = dynamic_cast<BBufferProducer *>(standin::find_by_port(from.port));
    if (!p)
        return B_MEDIA_BAD_SOURCE;
    {
        Registry &r = registry();
        std::lock_guard<std::mutex> g(r.lock);
        standin::ensure_system_nodes(r);
        if (to.port != r.mixer->ControlPort())
            return B_MEDIA_BAD_DESTINATION;
    }
    status_t result = B_OK;
    media_source source;
    char name[B_MEDIA_NAME_LENGTH] = {};
    // A failed proposal or preparation ends the hook before the producer's Connect(), and nothing
    // is recorded.
    hook(p, [&] {
        result = p->FormatProposal(from, ioFormat);
        if (result != B_OK)
            return;
        // The mixer may change the format here, before PrepareToConnect() and Connect() see it.
        CurrentMediaSystem().MixerAcceptFormat(ioFormat);
        result = p->PrepareToConnect(from, to, ioFormat, &source, name);
        if (result != B_OK)
            return;
        p->Connect(B_OK, source, to, *ioFormat, name);
    });
    if (result != B_OK)
        return result;
    Registry &r = registry();
    std::lock_guard<std::mutex> g(r.lock);
    // Until this record exists, SendBuffer() answers B_MEDIA_BAD_DESTINATION for the pair, even
    // from the producer's Connect() hook.
    r.connections.push_back({p->ID(), source, to});
    r.nextInput++;
    if (outOutput) {
        *outOutput = media_output{};
        outOutput->node = p->Node();
        outOutput->source = source;
        outOutput->destination = to;
        outOutput->format = *ioFormat;
        std::memcpy(outOutput->name, name, sizeof name);
    }
    if (outInput) {
        *outInput = media_input{};
        outInput->node = r.mixer->Node();
        outInput->source = source;
        outInput->destination = to;
        outInput->format = *ioFormat;
    }
    return B_OK;
}

status_t BMediaRoster::Disconnect(media_node_id sourceNode, const media_source &source,
                                  media_node_id destinationNode, const media_destination &destination)
{
    if (status_t s = step("Disconnect"))
        return s;
    {
        Registry &r = registry();
        std::lock_guard<std::mutex> g(r.lock);
        auto it = std::find_if(r.connections.begin(), r.connections.end(), [&](const standin::Connection &c) {
            return c.producer == sourceNode && c.source == source && c.destination == destination;
        });
        // The order of the tests matters: r.mixer may be null as long as nobody has connected, but
        // a record that was found proves Connect() has created it.
        if (it == r.connections.end() || destinationNode != r.mixer->ID())
            return B_MEDIA_NOT_CONNECTED;
        // The record goes first, so buffers sent from now on are refused before the system and the
        // producer hear of the disconnect.
        r.connections.erase(it);
    }
    CurrentMediaSystem().MixerDisconnected();
    // The producer may already be gone; the disconnect still succeeds.
    if (BBufferProducer *p = producer_of(sourceNode))
        hook(p, [&] { p->Disconnect(source, destination); });
    return B_OK;
}

status_t BMediaRoster::SetRunModeNode(const media_node &node, BMediaNode::run_mode mode)
{
    if (status_t s = step("SetRunModeNode"))
        return s;
    BMediaNode *n = standin::find_node(node.node);
    if (!n)
        return B_MEDIA_BAD_NODE;
    hook(n, [&] {
        // Stored before the hook runs, so a SetRunMode() that reads the node's mode finds the new
        // one.
        StandinNodeAccess::setRunMode(n, mode);
        n->SetRunMode(mode);
    });
    return B_OK;
}

// Has no status to return, so a failed step, an unavailable time source and an unknown node all
// give null.
BTimeSource *BMediaRoster::MakeTimeSourceFor(const media_node &forNode)
{
    if (step("MakeTimeSourceFor") != B_OK || !CurrentMediaSystem().TimeSourceAvailable())
        return nullptr;
    BMediaNode *n = standin::find_node(forNode.node);
    if (!n)
        return nullptr;
    // A proxy of the node's time source, owned by the caller.
    auto *t = new BTimeSource("time source proxy");
    StandinNodeAccess::setId(t, n->TimeSource()->ID());
    return t;
}

status_t BMediaRoster::GetLatencyFor(const media_node &producer, bigtime_t *outLatency)
{
    if (status_t s = step("GetLatencyFor"))
        return s;
    BBufferProducer *p = producer_of(producer.node);
    if (!p)
        return B_MEDIA_BAD_NODE;
    status_t result = B_OK;
    hook(p, [&] { result = p->GetLatency(outLatency); });
    return result;
}

// When this returns, a looper has also handled the start if it was already due; a later one stays
// queued.
status_t BMediaRoster::StartNode(const media_node &node, bigtime_t atPerformanceTime)
{
    if (status_t s = step("StartNode"))
        return s;
    BMediaNode *n = standin::find_node(node.node);
    if (!n)
        return B_MEDIA_BAD_NODE;
    hook(n, [&] { n->Start(atPerformanceTime); });
    return B_OK;
}

status_t BMediaRoster::StopNode(const media_node &node, bigtime_t atPerformanceTime, bool immediate)
{
    if (status_t s = step("StopNode"))
        return s;
    BMediaNode *n = standin::find_node(node.node);
    if (!n)
        return B_MEDIA_BAD_NODE;
    hook(n, [&] { n->Stop(atPerformanceTime, immediate); });
    return B_OK;
}

// Does not go through hook(): the last release deletes the node together with its hook lock, and
// hook() uses both after the call.
status_t BMediaRoster::ReleaseNode(const media_node &node)
{
    if (status_t s = step("ReleaseNode"))
        return s;
    BMediaNode *n = standin::find_node(node.node);
    if (!n)
        return B_MEDIA_BAD_NODE;
    n->Release();
    return B_OK;
}

// ---- status texts ----

const char *status_text(status_t status)
{
    // The texts are literals, so callers do not free them.
    switch (status) {
    case B_OK: return "No error";
    case B_ERROR: return "General system error";
    case B_NO_MEMORY: return "Out of memory";
    case B_BAD_INDEX: return "Index not in range for the data set";
    case B_BAD_VALUE: return "Invalid Argument";
    case B_NAME_NOT_FOUND: return "Name not found";
    case B_TIMED_OUT: return "Operation timed out";
    case B_INTERRUPTED: return "Interrupted system call";
    case B_BAD_SEM_ID: return "Bad semaphore ID";
    case B_NO_MORE_SEMS: return "No more semaphores";
    case B_MEDIA_SYSTEM_FAILURE: return "Media system failure";
    case B_MEDIA_BAD_NODE: return "Bad media node";
    case B_MEDIA_BAD_FORMAT: return "Bad media format";
    case B_MEDIA_BAD_BUFFER: return "Bad media buffer";
    case B_MEDIA_BAD_SOURCE: return "Bad media source";
    case B_MEDIA_BAD_DESTINATION: return "Bad media destination";
    case B_MEDIA_ALREADY_CONNECTED: return "Media already connected";
    case B_MEDIA_NOT_CONNECTED: return "Media not connected";
    default: return "Unknown error";
    }
}
