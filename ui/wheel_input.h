#pragma once

namespace olvane {

// True where the window system reports the mouse wheel as presses of buttons 4 and 5 (X11); Qt turns each
// press into wheel input of one notch (a delta of 120).
bool wheel_arrives_as_buttons();

} // namespace olvane
