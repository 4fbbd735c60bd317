// What the stand-in kits reach behind the roster: the clock, the system
// mixer and every roster call. The default system plays on the real clock
// into a mixer that takes every buffer; tests put their own in its place.
#pragma once

#include "kits.h"

#include <functional>
#include <string>

namespace standin {

class MediaSystem {
public:
    virtual ~MediaSystem() = default;
    // Every roster call asks first; a status other than B_OK fails the call.
    virtual status_t Step(const char *call) { return B_OK; }
    // Performance time in microseconds.
    virtual bigtime_t Now();
    // A manual clock only moves when the test moves it (and then settles).
    virtual bool ManualClock() const { return false; }
    // The mixer may change the format it is offered before it is prepared.
    virtual void MixerAcceptFormat(media_format *format) {}
    virtual bigtime_t MixerLatency() { return 20000; }
    // Takes a buffer sent to the mixer: B_OK means the mixer owns it and
    // recycles it; anything else leaves it with the sender.
    virtual status_t BufferReceived(BBuffer *buffer)
    {
        buffer->Recycle();
        return B_OK;
    }
    // The producer is being disconnected: give back every buffer held.
    virtual void MixerDisconnected() {}
    virtual bool TimeSourceAvailable() { return true; }
};

// Null brings back the default system. Set it while no node is registered.
void SetMediaSystem(MediaSystem *system);
MediaSystem &CurrentMediaSystem();

// Lets every running event looper handle what is due at the current time.
// No looper may go away meanwhile.
void SettleLoopers();

// Registered nodes (the system mixer and time source excluded).
int RegisteredNodeCount();

// Threads inside acquire_sem or acquire_sem_etc on the semaphore: a test
// learns from it that another thread has come to a wait, without sleeping.
int SemaphoreWaiters(sem_id sem);

// A MIDI source that another application would publish.
class MidiSource : public BMidiProducer {
public:
    explicit MidiSource(const char *name) : BMidiProducer(name) {}
    void Send(const std::vector<uchar> &bytes, bigtime_t time = 0) { spray(bytes, time); }
    void RefuseConnections(bool refuse) { refuseConnections_ = refuse; }

protected:
    ~MidiSource() override = default;
};

}  // namespace standin
