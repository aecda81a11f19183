/*
 * Stands in for the program's dialogs in tests: a call is noted in a list for the test to inspect,
 * and nothing waits for a user. Questions and save requests take their replies from queues filled
 * beforehand, oldest first, and fall back to a fixed reply once the queue is empty. Nothing here
 * empties the lists, so a test that counts boxes clears them between steps.
 */
#pragma once

#include "ui/dialogs.h"

#include <QString>

#include <deque>
#include <optional>
#include <vector>

namespace olvane::testing {

// Records every box and answers questions and the save dialog as told; shows nothing.
class RecordingDialogs : public Dialogs
{
public:
    enum class Kind
    {
        information,
        error,
        question,
        // The shown_ kinds come from the show_ calls, so a test can tell those boxes from the
        // plain ones.
        shown_information,
        shown_error,
        save_file
    };
    struct Box
    {
        Kind kind;
        QString title;
        QString text;
    };

    std::vector<Box> boxes;
    std::vector<Box> withdrawn;                      // what withdraw() took back, in order
    std::deque<bool> question_answers;               // default: yes
    std::deque<std::optional<QString>> save_answers; // default: cancelled
    std::vector<SaveFileRequest> save_requests;

    void information(QWidget*, const QString& title, const QString& text) override
    {
        boxes.push_back({Kind::information, title, text});
    }
    void error(QWidget*, const QString& title, const QString& text) override
    {
        boxes.push_back({Kind::error, title, text});
    }
    bool question(QWidget*, const QString& title, const QString& text) override
    {
        boxes.push_back({Kind::question, title, text});
        if (question_answers.empty())
            return true;
        const bool answer = question_answers.front();
        question_answers.pop_front();
        return answer;
    }
    void show_information(QWidget*, const QString& title, const QString& text) override
    {
        boxes.push_back({Kind::shown_information, title, text});
    }
    void show_error(QWidget*, const QString& title, const QString& text) override
    {
        boxes.push_back({Kind::shown_error, title, text});
    }
    // No kind is passed in, so the entry is marked shown_error whichever call opened the box; the
    // earlier entry in boxes stays.
    void withdraw(const QString& title, const QString& text) override
    {
        withdrawn.push_back({Kind::shown_error, title, text});
    }
    std::optional<QString> save_file(QWidget*, const SaveFileRequest& request) override
    {
        // The proposed file name takes the place of the text; save_requests keeps the whole
        // request.
        boxes.push_back({Kind::save_file, request.title, request.default_name});
        save_requests.push_back(request);
        if (save_answers.empty())
            return std::nullopt;
        // The answer's text by value: GCC 12 takes a copy of the optional for maybe uninitialised.
        const bool given = save_answers.front().has_value();
        const QString path = save_answers.front().value_or(QString());
        save_answers.pop_front();
        return given ? std::optional<QString>(path) : std::nullopt;
    }
};

} // namespace olvane::testing
