#include <QApplication>

#include <gtest/gtest.h>

int main(int argc, char** argv)
{
    // Offscreen on a desk-sized screen, unless a run names another platform (a screen size, or "xcb" under
    // an X server).
    const QByteArray platform = qgetenv("OLVANE_UI_TEST_PLATFORM");
    qputenv("QT_QPA_PLATFORM", platform.isEmpty()
                                   ? QByteArray("offscreen:configfile=" OLVANE_TEST_SUPPORT_DIR "/desk_screen.json")
                                   : platform);
    QApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
