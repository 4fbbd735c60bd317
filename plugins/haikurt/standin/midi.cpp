// The stand-in MIDI Kit 2: endpoints with reference counts, a roster of
// registered endpoints, and local consumers whose hooks run on a thread of
// their own.
#include "kits.h"
#include "system.h"

#include <algorithm>
#include <map>

namespace {

// Keeps a process-wide table of MIDI endpoints and of the local consumers each producer feeds, and
// carries messages between them. spray() queues a message with every connected consumer through
// Deliver(); the consumer's own thread takes it out in loop() and dispatch() turns its status byte
// into a hook call. Endpoints are counted, and the last Release() stops a consumer's thread, takes
// the endpoint off the roster and deletes it. The registry lock guards ids, roster and
// connections, a consumer's own lock its queue; where both are held, the registry lock comes
// first.
struct MidiRegistry {
    std::mutex lock;
    // Sorted by id, so the Next calls can carry on from the last id even if endpoints came or went
    // in between. The pointers hold no reference.
    std::map<int32, BMidiEndpoint *> registered;
    // Plain pointers too: prepareToDelete() takes a consumer out of all lists, and a producer's
    // destructor drops its own list.
    std::map<BMidiProducer *, std::vector<BMidiLocalConsumer *>> connections;
    int32 nextId = 1;
};

MidiRegistry &midi()
{
    static MidiRegistry r;
    return r;
}

}  // namespace

BMidiEndpoint::BMidiEndpoint(const char *name, bool producer) : name_(name ? name : ""), producer_(producer)
{
    MidiRegistry &r = midi();
    std::lock_guard<std::mutex> g(r.lock);
    // Every endpoint gets an id when it is built, registered or not. Ids start at 1, so a walk
    // that begins with 0 misses none.
    id_ = r.nextId++;
}

BMidiEndpoint::~BMidiEndpoint() = default;

status_t BMidiEndpoint::Acquire()
{
    refs_++;
    return B_OK;
}

status_t BMidiEndpoint::Release()
{
    int32 left = --refs_;
    if (left < 0) {
        refs_++;
        return B_ERROR;
    }
    if (left == 0) {
        // Runs while the object is still whole, so a consumer's thread has ended before the hooks
        // of a derived class go away. The registry lock is not held yet, because prepareToDelete()
        // takes it.
        prepareToDelete();
        {
            MidiRegistry &r = midi();
            std::lock_guard<std::mutex> g(r.lock);
            r.registered.erase(id_);
        }
        delete this;
    }
    return B_OK;
}

status_t BMidiEndpoint::Register() { return BMidiRoster::Register(this); }
status_t BMidiEndpoint::Unregister() { return BMidiRoster::Unregister(this); }

// ---- roster ----

BMidiEndpoint *BMidiRoster::NextEndpoint(int32 *id)
{
    MidiRegistry &r = midi();
    std::lock_guard<std::mutex> g(r.lock);
    // Finds the first id above *id: with 2, 5 and 7 registered, 2 leads to 5. At the end the
    // result is null and *id keeps its value. The caller gets a reference and has to release it.
    auto it = r.registered.upper_bound(*id);
    if (it == r.registered.end())
        return nullptr;
    *id = it->first;
    it->second->Acquire();
    return it->second;
}

// Walks like NextEndpoint() but passes over consumers; the cast relies on IsProducer() being
// right.
BMidiProducer *BMidiRoster::NextProducer(int32 *id)
{
    MidiRegistry &r = midi();
    std::lock_guard<std::mutex> g(r.lock);
    for (auto it = r.registered.upper_bound(*id); it != r.registered.end(); ++it) {
        if (it->second->IsProducer()) {
            *id = it->first;
            it->second->Acquire();
            return static_cast<BMidiProducer *>(it->second);
        }
    }
    return nullptr;
}

BMidiConsumer *BMidiRoster::NextConsumer(int32 *id)
{
    MidiRegistry &r = midi();
    std::lock_guard<std::mutex> g(r.lock);
    for (auto it = r.registered.upper_bound(*id); it != r.registered.end(); ++it) {
        if (it->second->IsConsumer()) {
            *id = it->first;
            it->second->Acquire();
            return static_cast<BMidiConsumer *>(it->second);
        }
    }
    return nullptr;
}

// Adds no reference, and registering the same endpoint twice changes nothing.
status_t BMidiRoster::Register(BMidiEndpoint *endpoint)
{
    if (!endpoint)
        return B_BAD_VALUE;
    MidiRegistry &r = midi();
    std::lock_guard<std::mutex> g(r.lock);
    r.registered[endpoint->id_] = endpoint;
    return B_OK;
}

// Leaves connections alone, so an unlisted endpoint goes on passing messages.
status_t BMidiRoster::Unregister(BMidiEndpoint *endpoint)
{
    if (!endpoint)
        return B_BAD_VALUE;
    MidiRegistry &r = midi();
    std::lock_guard<std::mutex> g(r.lock);
    return r.registered.erase(endpoint->id_) ? B_OK : B_ERROR;
}

BMidiEndpoint *BMidiRoster::FindEndpoint(const char *name)
{
    MidiRegistry &r = midi();
    std::lock_guard<std::mutex> g(r.lock);
    // With equal names the lowest id wins. A null name finds an endpoint with an empty one. The
    // result carries a reference for the caller.
    for (auto &e : r.registered) {
        if (e.second->name_ == (name ? name : "")) {
            e.second->Acquire();
            return e.second;
        }
    }
    return nullptr;
}

// ---- producers ----

status_t BMidiProducer::Connect(BMidiConsumer *consumer)
{
    // Messages travel through Deliver(), which belongs to local consumers, so other kinds and null
    // are refused.
    auto *local = dynamic_cast<BMidiLocalConsumer *>(consumer);
    if (!local)
        return B_BAD_VALUE;
    if (refuseConnections_)
        return B_ERROR;
    MidiRegistry &r = midi();
    std::lock_guard<std::mutex> g(r.lock);
    auto &list = r.connections[this];
    // A second entry would deliver each message twice.
    if (std::find(list.begin(), list.end(), local) != list.end())
        return B_ERROR;
    list.push_back(local);
    return B_OK;
}

status_t BMidiProducer::Disconnect(BMidiConsumer *consumer)
{
    MidiRegistry &r = midi();
    std::lock_guard<std::mutex> g(r.lock);
    auto &list = r.connections[this];
    auto it = std::find(list.begin(), list.end(), consumer);
    if (it == list.end())
        return B_ERROR;
    list.erase(it);
    return B_OK;
}

bool BMidiProducer::IsConnected(BMidiConsumer *consumer) const
{
    MidiRegistry &r = midi();
    std::lock_guard<std::mutex> g(r.lock);
    // Uses find() instead of the index operator so that asking does not create an empty list.
    auto it = r.connections.find(const_cast<BMidiProducer *>(this));
    return it != r.connections.end() &&
           std::find(it->second.begin(), it->second.end(), consumer) != it->second.end();
}

BMidiProducer::~BMidiProducer()
{
    MidiRegistry &r = midi();
    std::lock_guard<std::mutex> g(r.lock);
    r.connections.erase(this);
}

// The registry lock stays held, so a listed consumer cannot get through prepareToDelete()
// meanwhile. Deliver() only queues, so no hook runs under this lock.
void BMidiProducer::spray(const std::vector<uchar> &bytes, bigtime_t time)
{
    MidiRegistry &r = midi();
    std::lock_guard<std::mutex> g(r.lock);
    for (BMidiLocalConsumer *c : r.connections[this])
        c->Deliver(bytes, time);
}

// ---- local consumers ----

BMidiLocalConsumer::BMidiLocalConsumer(const char *name) : BMidiConsumer(name)
{
    // The thread starts before a derived class is built, but calls no hook until a message is
    // queued.
    thread_ = std::thread([this] { loop(); });
}

// After a Release() the thread is already joined and this finds nothing left to stop.
BMidiLocalConsumer::~BMidiLocalConsumer() { prepareToDelete(); }

void BMidiLocalConsumer::prepareToDelete()
{
    // No producer reaches this consumer once it starts to go.
    {
        MidiRegistry &r = midi();
        std::lock_guard<std::mutex> g(r.lock);
        for (auto &c : r.connections)
            c.second.erase(std::remove(c.second.begin(), c.second.end(), this), c.second.end());
    }
    {
        std::lock_guard<std::mutex> g(lock_);
        // Messages still queued are dropped. The lock is given back before the join, as loop()
        // needs it to end; a hook must not cause this call for its own consumer, or the thread
        // would join itself.
        quit_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable())
        thread_.join();
}

void BMidiLocalConsumer::Deliver(const std::vector<uchar> &bytes, bigtime_t time)
{
    {
        std::lock_guard<std::mutex> g(lock_);
        if (quit_)
            return;
        queue_.emplace_back(bytes, time);
    }
    wake_.notify_all();
}

void BMidiLocalConsumer::WaitIdle()
{
    std::unique_lock<std::mutex> l(lock_);
    // An empty queue is not enough: busy_ covers the last message while its hook still runs.
    // Calling this from a hook would wait for itself.
    wake_.wait(l, [&] { return quit_ || (queue_.empty() && !busy_); });
}

void BMidiLocalConsumer::loop()
{
    std::unique_lock<std::mutex> l(lock_);
    for (;;) {
        wake_.wait(l, [&] { return quit_ || !queue_.empty(); });
        if (quit_)
            break;
        auto message = std::move(queue_.front());
        queue_.pop_front();
        busy_ = true;
        // Unlocked during the hook, so Deliver() can queue more messages and a slow hook does not
        // hold up a producer.
        l.unlock();
        dispatch(message.first, message.second);
        l.lock();
        busy_ = false;
        // Wakes WaitIdle(), which waits on the same condition.
        wake_.notify_all();
    }
    busy_ = false;
    wake_.notify_all();
}

void BMidiLocalConsumer::dispatch(const std::vector<uchar> &b, bigtime_t time)
{
    if (b.empty())
        return;
    // Missing data bytes read as 0, so a cut-off message still reaches its hook.
    auto at = [&](size_t i) -> uchar { return i < b.size() ? b[i] : 0; };
    uchar status = b[0];
    uchar channel = status & 0x0F;
    // The high four bits choose the hook, the low four are the channel: 0x93 0x3C 0x40 becomes
    // NoteOn with channel 3, note 60 and velocity 64.
    switch (status & 0xF0) {
    case 0x80: NoteOff(channel, at(1), at(2), time); return;
    case 0x90: NoteOn(channel, at(1), at(2), time); return;
    case 0xA0: KeyPressure(channel, at(1), at(2), time); return;
    case 0xB0: ControlChange(channel, at(1), at(2), time); return;
    case 0xC0: ProgramChange(channel, at(1), time); return;
    case 0xD0: ChannelPressure(channel, at(1), time); return;
    case 0xE0: PitchBend(channel, at(1), at(2), time); return;
    default: break;
    }
    if (status == 0xF0) {
        // The hook gets the bytes after 0xF0 in a local copy that is gone once it returns.
        std::vector<uchar> data(b.begin() + 1, b.end());
        SystemExclusive(data.data(), data.size(), time);
    } else if (status < 0xF8) {
        SystemCommon(status, at(1), at(2), time);
    } else {
        // Status bytes 0xF8 to 0xFF carry no data, so only the status and the time are passed.
        SystemRealTime(status, time);
    }
}

// The empty hooks ignore their message, so a consumer overrides only those it cares about.
void BMidiLocalConsumer::NoteOff(uchar, uchar, uchar, bigtime_t) {}
void BMidiLocalConsumer::NoteOn(uchar, uchar, uchar, bigtime_t) {}
void BMidiLocalConsumer::KeyPressure(uchar, uchar, uchar, bigtime_t) {}
void BMidiLocalConsumer::ControlChange(uchar, uchar, uchar, bigtime_t) {}
void BMidiLocalConsumer::ProgramChange(uchar, uchar, bigtime_t) {}
void BMidiLocalConsumer::ChannelPressure(uchar, uchar, bigtime_t) {}
void BMidiLocalConsumer::PitchBend(uchar, uchar, uchar, bigtime_t) {}
void BMidiLocalConsumer::SystemExclusive(void *, size_t, bigtime_t) {}
void BMidiLocalConsumer::SystemCommon(uchar, uchar, uchar, bigtime_t) {}
void BMidiLocalConsumer::SystemRealTime(uchar, bigtime_t) {}
