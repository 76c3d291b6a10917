#pragma once
// The About box (so far the product name, version and maker).
namespace flowtally {

class TfmAbout
{
public:
    // Shows it modally.
    static void ShowAbout();
};

} // namespace flowtally
