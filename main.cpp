// Flowtally entry point.
#include <QApplication>

int main(int argc, char **argv)
{
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Flowtally"));
    QApplication::setOrganizationName(QStringLiteral("Orvane"));
    return 0;
}
