/*
 * Builds an unshown window whose children are created, filled and placed in one constructor, then
 * exposes the window and a pointer to each control. No layout manages the window, so positions
 * come from the setGeometry calls, apart from the tool button, which its toolbar arranges. A
 * QApplication must exist before an instance is built, as with any QWidget.
 */
#pragma once
// A form holding one control of each kind the dark style draws, laid out at
// fixed places so that tests can probe their pixels.
#include <QCheckBox>
#include <QComboBox>
#include <QGroupBox>
#include <QHeaderView>
#include <QLineEdit>
#include <QListWidget>
#include <QMenuBar>
#include <QProgressBar>
#include <QPushButton>
#include <QRadioButton>
#include <QSlider>
#include <QSpinBox>
#include <QStatusBar>
#include <QTabWidget>
#include <QTableWidget>
#include <QToolBar>
#include <QToolButton>
#include <QVBoxLayout>
#include <QWidget>

namespace flowtally::test {

struct DarkTestForm
{
    // With Texts false every caption and item is empty, so that only the
    // controls' own drawing is left to look at.
    explicit DarkTestForm(bool Texts = true)
    {
        // Gives a null string for each caption when Texts is false, so both variants create the
        // same controls in the same places.
        auto text = [Texts](const char *t) { return Texts ? QString::fromUtf8(t) : QString(); };
        Form.resize(460, 420);
        MenuBar = new QMenuBar(&Form);
        MenuBar->addMenu(text("&File"));
        MenuBar->addMenu(text("&Help"));
        MenuBar->setGeometry(0, 0, 460, 24);
        ToolBar = new QToolBar(&Form);
        ToolBar->setGeometry(0, 24, 460, 30);
        Tool = new QToolButton(ToolBar);
        Tool->setText(text("Tool"));
        Tool->setCheckable(true);
        Tool->setChecked(true);
        Tool->setAutoRaise(true);
        // The toolbar's own layout places the button, so its position must be read from the
        // widget.
        ToolBar->addWidget(Tool);
        Button = new QPushButton(text("Button"), &Form);
        Button->setGeometry(10, 60, 100, 28);
        Check = new QCheckBox(text("Check"), &Form);
        Check->setGeometry(120, 60, 100, 28);
        Check->setChecked(true);
        Radio = new QRadioButton(text("Radio"), &Form);
        Radio->setGeometry(230, 60, 100, 28);
        Radio->setChecked(true);
        Combo = new QComboBox(&Form);
        Combo->addItem(text("Combo"));
        Combo->setGeometry(340, 60, 110, 28);
        Group = new QGroupBox(text("Group"), &Form);
        Group->setGeometry(10, 95, 210, 80);
        Edit = new QLineEdit(text("Edit"), Group);
        // Relative to the group box: (10, 30) here is (20, 125) in the form.
        Edit->setGeometry(10, 30, 190, 26);
        Tabs = new QTabWidget(&Form);
        Tabs->addTab(new QWidget, text("One"));
        Tabs->addTab(new QWidget, text("Two"));
        Tabs->setGeometry(230, 95, 220, 80);
        List = new QListWidget(&Form);
        List->addItem(text("Item"));
        List->setGeometry(10, 185, 210, 70);
        Table = new QTableWidget(2, 2, &Form);
        // Empty labels are still set, because a table without header items shows column numbers
        // instead.
        Table->setHorizontalHeaderLabels({text("Name"), text("Value")});
        Table->setGeometry(230, 185, 220, 70);
        // Row numbers would appear even with empty captions, so the whole vertical header goes.
        if (!Texts) {
            Table->verticalHeader()->hide();
            Table->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
            Table->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
        }
        Progress = new QProgressBar(&Form);
        Progress->setTextVisible(Texts);
        Progress->setRange(0, 100);
        // Leaves both a filled and an empty part to look at: 30 of 100.
        Progress->setValue(30);
        Progress->setGeometry(10, 265, 210, 22);
        Spin = new QSpinBox(&Form);
        Spin->setGeometry(230, 265, 80, 26);
        // The spin box stands at its minimum, 0, where the special text replaces the number. It
        // must be a space, since an empty string turns the feature off.
        if (!Texts)
            Spin->setSpecialValueText(QStringLiteral(" "));
        Slider = new QSlider(Qt::Horizontal, &Form);
        Slider->setGeometry(320, 265, 130, 26);
        Status = new QStatusBar(&Form);
        Status->setGeometry(0, 390, 460, 30);
        if (Texts)
            Status->showMessage(QStringLiteral("Ready"));
    }

    // Held by value and parent of the controls, directly or through another control, so destroying
    // the struct deletes them and the pointers below must not outlive it.
    QWidget Form;
    QMenuBar *MenuBar;
    QToolBar *ToolBar;
    QToolButton *Tool;
    QPushButton *Button;
    QCheckBox *Check;
    QRadioButton *Radio;
    QComboBox *Combo;
    QGroupBox *Group;
    QLineEdit *Edit;
    QTabWidget *Tabs;
    QListWidget *List;
    QTableWidget *Table;
    QProgressBar *Progress;
    QSpinBox *Spin;
    QSlider *Slider;
    QStatusBar *Status;
};

} // namespace flowtally::test
