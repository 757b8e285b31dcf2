// placeholder
#include <QtTest>
class TestConversionRunReal : public QObject { Q_OBJECT };
QTEST_MAIN(TestConversionRunReal)
#include "tst_conversionrun_real.moc"
