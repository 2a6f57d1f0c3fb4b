// The uninstaller's busy indicator: a small square control showing a turning shaded double
// sector. Each step turns it and repaints it at once, and a step is the one place where the
// uninstaller lets waiting window messages through while it works.
#pragma once

#include <windows.h>

#include <cstdint>

#include "portable/spinner_model.h"
#include "progress.h"

namespace vortaq::uninstall {

// Hands one message to its window, keyboard navigation of the form first.
void DispatchWindowMessage(MSG& msg);
// Lets every waiting window message through (a WM_QUIT is put back for the message loop).
void ProcessMessages();

class TSpinner : public Stepper {
public:
    // owner: the form the spinner belongs to. Position 0, Group 64, an empty 0 x 0 Buffer.
    explicit TSpinner(HWND owner);
    ~TSpinner() override;
    TSpinner(const TSpinner&) = delete;
    TSpinner& operator=(const TSpinner&) = delete;

    // Puts the control on `parent` at the given bounds (the creator sets bounds and parent).
    bool Create(HWND parent, int left, int top, int width, int height);

    // Turns by n/1024 of a turn; lets messages through when Position mod Group changes; repaints.
    void Step(int32_t n) override;
    int32_t Group() const override { return model_.Group; }
    int32_t Position() const { return model_.Position; }
    // Draws the current state now (also on every WM_PAINT). Nothing is drawn at width or height 0.
    void Paint();

    HWND hwnd() const { return hwnd_; }
    HWND owner() const { return owner_; }
    const SpinnerBitmap& Buffer() const { return buffer_; }

private:
    static LRESULT CALLBACK WindowProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam);
    void PaintTo(HDC dc);

    HWND owner_;
    HWND hwnd_ = nullptr;
    SpinnerModel model_;
    SpinnerBitmap buffer_;
};

}  // namespace vortaq::uninstall
