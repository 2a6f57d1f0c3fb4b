// What the removal and the purge report while they work: the spinner's steps and the progress
// bar's position. Either may be absent (a null pointer), and then nothing is shown.
#pragma once

#include <cstdint>

namespace vortaq::uninstall {

class Stepper {
public:
    virtual ~Stepper() = default;
    // Turns by n/1024 of a turn; may let waiting window messages through.
    virtual void Step(int32_t n) = 0;
    // The step that never lets messages through.
    virtual int32_t Group() const = 0;
};

inline void StepOn(Stepper* stepper, int32_t n) {
    if (stepper) stepper->Step(n);
}

class ProgressSink {
public:
    virtual ~ProgressSink() = default;
    virtual void SetToMinimum() = 0;
    virtual void SetMaximum(int maximum) = 0;
    virtual void StepIt() = 0;
};

}  // namespace vortaq::uninstall
