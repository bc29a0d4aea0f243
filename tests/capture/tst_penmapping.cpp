/*
 * Checks the arithmetic that turns raw pen reports into canvas columns, rows and line widths, and
 * the bounds test that decides whether a point may be drawn. Boundary tables pin the values on
 * both sides of each step, and two loops compare the functions with plain integer formulas over
 * whole ranges. Qt Test runs each _data slot before its namesake, then the namesake once per row,
 * so column names and types must match the QFETCH calls. The tests share no state.
 */
#include "capture/penmapping.h"

#include <QtTest>

class TestPenMapping : public QObject
{
    Q_OBJECT

private slots:
    void coordinates_data()
    {
        QTest::addColumn<int>("raw");
        QTest::addColumn<int>("x");
        QTest::addColumn<int>("y");
        QTest::addRow("0") << 0 << 0 << 0;
        QTest::addRow("raw x 12 is left of the drawable range") << 12 << 0 << 0;
        // 13 * 800 / 10206 is 1.02, cut to 1, while 12 gives 0.94, cut to 0.
        QTest::addRow("raw x 13 is its first column") << 13 << 1 << 0;
        QTest::addRow("raw y 15 is above the drawable range") << 15 << 1 << 0;
        QTest::addRow("raw y 16 is its first row") << 16 << 1 << 1;
        QTest::addRow("raw y 6339 is its last row") << 6339 << 496 << 409;
        QTest::addRow("raw y 6340 is below it") << 6340 << 496 << 410;
        QTest::addRow("raw y full scale") << 7422 << 581 << 480;
        QTest::addRow("raw x 10205 is its last column") << 10205 << 799 << 659;
        QTest::addRow("raw x full scale is right of it") << 10206 << 800 << 660;
        // 19523 is the letters C and L read low byte first, 67 + 256 * 76; its column lies far
        // beyond 799.
        QTest::addRow("the clear message read as x") << 19523 << 1530 << 1262;
        QTest::addRow("the confirm message read as x") << 19279 << 1511 << 1246;
        QTest::addRow("the cancel message read as x") << 20035 << 1570 << 1295;
        QTest::addRow("largest raw value") << 65535 << 5136 << 4238;
    }
    void coordinates()
    {
        QFETCH(int, raw);
        QFETCH(int, x);
        QFETCH(int, y);
        // One raw value goes through both axes, so a row named for an x boundary also pins a y
        // result.
        QCOMPARE(mapX(uint16_t(raw)), x);
        QCOMPARE(mapY(uint16_t(raw)), y);
    }

    // Single precision with truncation gives the exact integer result over the whole range
    // that the pad and its button messages produce.
    void singlePrecisionIsExactBelow30000()
    {
        for (int raw = 0; raw < 30000; ++raw) {
            QCOMPARE(mapX(uint16_t(raw)), raw * 800 / 10206);
            QCOMPARE(mapY(uint16_t(raw)), raw * 480 / 7422);
        }
    }

    void widths_data()
    {
        QTest::addColumn<int>("pressure");
        QTest::addColumn<int>("width");
        QTest::addRow("lightest touch") << 1 << 0;
        QTest::addRow("170 is still the thinnest line") << 170 << 0;
        // 6 * 171 / 1024 is just over 1, whereas 170 gives 1020 / 1024, cut to 0.
        QTest::addRow("171 is width 1") << 171 << 1;
        QTest::addRow("341 is width 1") << 341 << 1;
        QTest::addRow("342 is width 2") << 342 << 2;
        QTest::addRow("512 is width 3") << 512 << 3;
        QTest::addRow("1023 is width 5") << 1023 << 5;
        QTest::addRow("1024 is width 6") << 1024 << 6;
        QTest::addRow("largest pressure") << 65535 << 383;
    }
    void widths()
    {
        QFETCH(int, pressure);
        QFETCH(int, width);
        QCOMPARE(penWidth(uint16_t(pressure)), width);
    }

    void pressureWidthIsExact()
    {
        // The counter must be wider than 16 bits: a uint16_t would wrap to 0 after 65535 and never
        // end the loop.
        for (int pressure = 0; pressure <= 65535; ++pressure)
            QCOMPARE(penWidth(uint16_t(pressure)), 6 * pressure / 1024);
    }

    void drawableArea_data()
    {
        QTest::addColumn<int>("x");
        QTest::addColumn<int>("y");
        QTest::addColumn<bool>("inside");
        QTest::addRow("top left corner") << 1 << 1 << true;
        // Both limits are inclusive: 799 and 409 are the last column and row accepted.
        QTest::addRow("bottom right corner") << 799 << 409 << true;
        QTest::addRow("column 0") << 0 << 100 << false;
        QTest::addRow("column 800") << 800 << 100 << false;
        QTest::addRow("row 0") << 100 << 0 << false;
        QTest::addRow("row 410, inside the canvas but not drawable") << 100 << 410 << false;
    }
    void drawableArea()
    {
        QFETCH(int, x);
        QFETCH(int, y);
        QFETCH(bool, inside);
        QCOMPARE(inDrawableArea(x, y), inside);
    }
};

QTEST_APPLESS_MAIN(TestPenMapping)
#include "tst_penmapping.moc"
