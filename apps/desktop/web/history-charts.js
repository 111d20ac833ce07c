// The detail area of the token-history window: a week as bars and a table, a month as four figures
// with a calendar heat map or a trend line. Everything is drawn by hand from the page's own elements;
// the trend is an SVG drawing stretched over its box, with the dots and labels laid over it as
// ordinary elements so that they stay round and legible at any width.
"use strict";

const KestrelonHistoryCharts = (() => {
    const SVG = "http://www.w3.org/2000/svg";
    const WEEK_BAR_HEIGHT = 176;
    const TREND_WIDTH = 520;
    const TREND_HEIGHT = 270;
    const TREND_INSET = 18;
    const TREND_TOP = TREND_INSET;
    const TREND_BASE = TREND_HEIGHT - TREND_INSET;
    const TREND_LEFT = TREND_INSET;
    const TREND_RIGHT = TREND_WIDTH - TREND_INSET;
    const TOOLTIP_HALF_WIDTH = 90;

    const ui = () => window.KestrelonUI;
    const t = (text) => ui().t(text);

    // The shared script's formatDate and formatNumber build a new platform formatter on every call,
    // which costs about half a millisecond each; a year of history formats hundreds of dates per
    // render. The same formatters are kept here per locale and options, so the texts are identical.
    const formatters = new Map();

    function formatter(kind, options) {
        const locale = ui().locale();
        const key = `${kind}|${locale}|${JSON.stringify(options)}`;
        let made = formatters.get(key);
        if (!made) {
            made = kind === "date" ? new Intl.DateTimeFormat(locale, options) : new Intl.NumberFormat(locale);
            formatters.set(key, made);
        }
        return made;
    }

    function formatDate(date, options) {
        return formatter("date", options).format(date);
    }

    function formatNumber(value) {
        return typeof value === "number" ? formatter("number", {}).format(value) : ui().formatNumber(value);
    }

    const shortDay = (date) => formatDate(date, { month: "short", day: "numeric" });
    const mediumDate = (date) => formatDate(date, { year: "numeric", month: "short", day: "numeric" });
    const monthTitle = (date) => formatDate(date, { month: "long", year: "numeric" });
    const weekRange = (week) => `${shortDay(week.start)} – ${shortDay(week.end)}`;
    const tokensText = (tokens) => `${formatNumber(tokens)} ${t("tokens")}`;

    const element = (tag, className, text) => window.KestrelonUI.element(tag, className, text);

    function svgElement(tag, attributes) {
        const node = document.createElementNS(SVG, tag);
        for (const [name, value] of Object.entries(attributes)) {
            node.setAttribute(name, String(value));
        }
        return node;
    }

    // A text that follows the language: set now, and marked so that the page's language pass
    // translates it again.
    function translated(tag, className, english) {
        const node = element(tag, className, t(english));
        node.dataset.i18n = english;
        return node;
    }

    function weekAxis(peak) {
        const top = Math.max(1, peak);
        const magnitude = 10 ** Math.floor(Math.log10(Math.max(1, top / 3)));
        const step = Math.ceil(top / 3 / magnitude) * magnitude;
        return { step, ceiling: 3 * step, labels: [3 * step, 2 * step, step, 0] };
    }

    function largest(days) {
        let peak = 0;
        for (const day of days) {
            peak = Math.max(peak, day.tokens);
        }
        return peak;
    }

    function heatLevel(tokens, peak) {
        if (!(tokens > 0)) {
            return "zero";
        }
        const ratio = tokens / (peak || 1);
        if (ratio < 0.3) {
            return "low";
        }
        if (ratio < 0.55) {
            return "medium";
        }
        return ratio < 0.8 ? "high" : "peak";
    }

    // Rows of seven dates, Sunday first, from the week holding the 1st to the week holding the last day.
    function calendarRows(month) {
        const first = ui().startOfWeek(month.start);
        const last = ui().startOfWeek(month.days[month.days.length - 1].date);
        // Whole weeks apart; rounding absorbs an hour gained or lost to a clock change.
        const weeks = Math.round((last - first) / (7 * 24 * 3600 * 1000)) + 1;
        const rows = [];
        for (let week = 0; week < weeks; week += 1) {
            const row = [];
            for (let day = 0; day < 7; day += 1) {
                row.push(ui().addDays(first, week * 7 + day));
            }
            rows.push(row);
        }
        return rows;
    }

    function trendScale(days) {
        const peak = largest(days) || 1;
        const count = days.length;
        const xAt = (index) => TREND_LEFT + (index / Math.max(1, count - 1)) * (TREND_RIGHT - TREND_LEFT);
        const yAt = (value) => TREND_BASE - (value / peak) * (TREND_BASE - TREND_TOP);
        const points = days.map((day, index) => ({ x: xAt(index), y: yAt(day.tokens), day }));
        // Each grid line sits at the value its label names, so labels and lines meet the points.
        const gridValues = [peak, Math.round((peak * 2) / 3), Math.round(peak / 3), 0];
        const grid = gridValues.map((value) => ({ value, y: yAt(value) }));
        const labelIndexes = [...new Set([0, 5, 10, 15, 20, 25, count - 1].filter((index) => index < count))];
        return { peak, points, grid, labelIndexes };
    }

    // The tooltip's centre follows the pointer but keeps the whole tooltip inside the area, and its
    // top never rises above the visible part of the area.
    function tooltipPosition(x, y, areaWidth, scrollTop) {
        return {
            left: Math.max(TOOLTIP_HALF_WIDTH, Math.min(x, areaWidth - TOOLTIP_HALF_WIDTH)),
            top: Math.max(y - 58, scrollTop + 28),
        };
    }

    function makeTooltip(area) {
        const tooltip = element("div", "history-tooltip");
        tooltip.hidden = true;
        tooltip.setAttribute("role", "tooltip");
        const date = element("div", "history-tooltip-date");
        const value = element("div", "history-tooltip-value");
        tooltip.append(date, value);
        return {
            node: tooltip,
            // x and y are client coordinates.
            show(day, clientX, clientY) {
                const box = area.getBoundingClientRect();
                const place = tooltipPosition(
                    clientX - box.left, clientY - box.top + area.scrollTop, area.clientWidth, area.scrollTop);
                date.textContent = mediumDate(day.date);
                value.textContent = tokensText(day.tokens);
                tooltip.style.left = `${place.left}px`;
                tooltip.style.top = `${place.top}px`;
                tooltip.hidden = false;
            },
            hide() {
                tooltip.hidden = true;
            },
        };
    }

    function detailHeader(title, total) {
        const header = element("div", "detail-header");
        const heading = element("div", "detail-heading");
        heading.append(element("h2", "detail-title", title), element("p", "detail-total muted", tokensText(total)));
        header.append(heading);
        return header;
    }

    function renderWeek(area, week) {
        const compact = ui().compactNumber;
        const axis = weekAxis(largest(week.days));
        const fragment = document.createDocumentFragment();
        fragment.append(detailHeader(weekRange(week), week.total));

        const chartCard = element("section", "card detail-card");
        chartCard.append(translated("h3", "detail-card-title", "Daily Token Usage"));
        const chart = element("div", "week-chart");
        const axisColumn = element("div", "week-axis");
        const plot = element("div", "week-plot");
        axis.labels.forEach((value, index) => {
            const bottom = ((3 - index) / 3) * WEEK_BAR_HEIGHT;
            const label = element("span", "week-axis-label", compact(value));
            label.style.bottom = `${bottom}px`;
            axisColumn.append(label);
            const line = element("span", "week-grid-line");
            line.style.bottom = `${bottom}px`;
            plot.append(line);
        });
        const dayLabels = element("div", "week-day-labels");
        const rows = element("tbody");
        const pairs = [];
        for (const day of week.days) {
            const column = element("div", "week-column");
            column.dataset.day = day.id;
            column.title = `${mediumDate(day.date)}: ${tokensText(day.tokens)}`;
            const bar = element("span", day.tokens > 0 ? "week-bar" : "week-bar zero");
            bar.style.height = `${Math.max(1, (day.tokens / axis.ceiling) * WEEK_BAR_HEIGHT)}px`;
            column.append(element("span", "week-value", compact(day.tokens)), bar);
            plot.append(column);

            const label = element("div", "week-day-label");
            label.append(
                element("span", "week-day-date", shortDay(day.date)),
                element("span", "week-day-name muted", formatDate(day.date, { weekday: "short" })));
            dayLabels.append(label);

            const row = element("tr");
            row.dataset.day = day.id;
            row.append(
                element("td", "", formatDate(day.date, { month: "long", day: "numeric" })),
                element("td", "", formatDate(day.date, { weekday: "long" })),
                element("td", "week-table-tokens", formatNumber(day.tokens)));
            rows.append(row);
            pairs.push([column, row]);
        }
        chart.append(axisColumn, plot, element("span", "week-axis-spacer"), dayLabels);
        chartCard.append(chart);

        const tableCard = element("section", "card detail-card week-table-card");
        const table = element("table", "week-table");
        const head = element("tr");
        head.append(translated("th", "", "Date"), translated("th", "", "Day"), translated("th", "", "Tokens"));
        const thead = element("thead");
        thead.append(head);
        table.append(thead, rows);
        tableCard.append(table);
        fragment.append(chartCard, tableCard);

        for (const pair of pairs) {
            const highlight = (on) => pair.forEach((node) => node.classList.toggle("highlighted", on));
            for (const node of pair) {
                node.addEventListener("mouseenter", () => highlight(true));
                node.addEventListener("mouseleave", () => highlight(false));
            }
        }
        area.replaceChildren(fragment);
    }

    function figure(label, value, note) {
        const node = element("div", "month-figure");
        node.dataset.figure = label;
        const valueNode = element("div", "month-figure-value", value);
        node.append(translated("div", "month-figure-label muted", label), valueNode);
        if (note !== undefined) {
            node.append(element("div", "month-figure-note muted", note));
        }
        return { node, valueNode };
    }

    function previousMonthFigure(month, previous) {
        // Without a month before it, or after a month of nothing, there is no ratio to show: the
        // sidebar's "–" says the same.
        if (!previous || !(previous.total > 0)) {
            const empty = figure("Previous Month", previous ? "–" : t("No data"));
            empty.node.title = t("No previous data");
            empty.valueNode.setAttribute("aria-label", t("No previous data"));
            return empty.node;
        }
        const ratio = (month.total - previous.total) / previous.total;
        const lower = month.total < previous.total;
        const text = `${ratio < 0 ? "↓" : "↑"} ${(Math.abs(ratio) * 100).toFixed(1)}%`;
        const shown = figure("Previous Month", text, t(lower ? "lower" : "higher"));
        shown.valueNode.classList.add(lower ? "fall" : "rise");
        return shown.node;
    }

    function monthFigures(month, previous) {
        const strip = element("div", "month-figures");
        const count = month.days.length;
        let highest = month.days[0];
        for (const day of month.days) {
            if (day.tokens > highest.tokens) {
                highest = day;
            }
        }
        strip.append(
            figure("Average", formatNumber(Math.round(month.total / count)), t("tokens/day")).node,
            figure("Highest Day", formatNumber(highest.tokens), shortDay(highest.date)).node,
            figure("Active Days", `${month.activeDays} / ${count}`).node,
            previousMonthFigure(month, previous));
        return strip;
    }

    function icon(paths) {
        const drawing = svgElement("svg", { viewBox: "0 0 16 16", "aria-hidden": "true", class: "switch-icon" });
        for (const d of paths) {
            drawing.append(svgElement("path", {
                d, fill: "none", stroke: "currentColor", "stroke-width": 1.4, "stroke-linecap": "round",
                "stroke-linejoin": "round",
            }));
        }
        return drawing;
    }

    const ICONS = {
        calendar: ["M2.5 4h11v9.5h-11z", "M2.5 7h11", "M5.5 2.5v3M10.5 2.5v3"],
        trend: ["M2 12.5l4-4.5 3 2.5 5-6", "M2 14h12"],
    };

    function detailSwitch(mode, onMode) {
        const group = element("div", "segmented detail-switch");
        group.setAttribute("role", "group");
        for (const [value, english] of [["calendar", "Calendar"], ["trend", "Trend"]]) {
            const button = element("button", value === mode ? "active" : "");
            button.type = "button";
            button.dataset.detailMode = value;
            button.setAttribute("aria-pressed", String(value === mode));
            button.append(icon(ICONS[value]), translated("span", "", english));
            button.addEventListener("click", () => onMode(value));
            group.append(button);
        }
        return group;
    }

    function monthCalendar(month, tooltip) {
        const card = element("section", "card detail-card calendar-card");
        const grid = element("div", "calendar-grid");
        const rows = calendarRows(month);
        for (const date of rows[0]) {
            grid.append(element("div", "calendar-weekday muted", formatDate(date, { weekday: "short" })));
        }
        const peak = largest(month.days) || 1;
        const monthIndex = month.start.getMonth();
        for (const row of rows) {
            for (const date of row) {
                if (date.getMonth() !== monthIndex) {
                    const outside = element("div", "calendar-cell outside");
                    outside.append(element("span", "calendar-day", String(date.getDate())));
                    grid.append(outside);
                    continue;
                }
                const day = month.days[date.getDate() - 1];
                const level = heatLevel(day.tokens, peak);
                const cell = element("div", `calendar-cell level-${level}`);
                cell.dataset.day = day.id;
                cell.dataset.level = level;
                cell.setAttribute("aria-label", `${mediumDate(day.date)} ${tokensText(day.tokens)}`);
                cell.append(element("span", "calendar-day", String(date.getDate())));
                if (day.tokens > 0) {
                    cell.append(element("span", "calendar-value", ui().compactNumber(day.tokens)));
                }
                cell.addEventListener("mousemove", (event) => tooltip.show(day, event.clientX, event.clientY));
                cell.addEventListener("mouseleave", () => tooltip.hide());
                grid.append(cell);
            }
        }
        const legend = element("div", "calendar-legend muted");
        legend.append(element("span", "", "0"));
        for (const level of ["zero", "low", "medium", "high", "peak"]) {
            legend.append(element("span", `calendar-swatch level-${level}`));
        }
        legend.append(translated("span", "", "High"));
        card.append(grid, legend);
        return card;
    }

    function monthTrend(month, tooltip) {
        const compact = ui().compactNumber;
        const scale = trendScale(month.days);
        const card = element("section", "card detail-card trend-card");
        card.append(translated("h3", "detail-card-title", "Daily Token Usage Trend"));
        const chart = element("div", "trend-chart");
        const yAxis = element("div", "trend-y-axis");
        const plot = element("div", "trend-plot");
        const xAxis = element("div", "trend-x-axis");

        const drawing = svgElement("svg", {
            viewBox: `0 0 ${TREND_WIDTH} ${TREND_HEIGHT}`, preserveAspectRatio: "none", class: "trend-drawing",
            "aria-hidden": "true",
        });
        for (const line of scale.grid) {
            drawing.append(svgElement("line", {
                class: "trend-grid", x1: TREND_LEFT, x2: TREND_RIGHT, y1: line.y, y2: line.y,
            }));
            const label = element("span", "trend-y-label", compact(line.value));
            label.style.top = `${(line.y / TREND_HEIGHT) * 100}%`;
            yAxis.append(label);
        }
        const path = scale.points.map((point) => `${point.x.toFixed(2)},${point.y.toFixed(2)}`).join(" ");
        drawing.append(
            svgElement("path", {
                class: "trend-area",
                d: `M${TREND_LEFT},${TREND_BASE} L${path} L${TREND_RIGHT},${TREND_BASE} Z`,
            }),
            svgElement("polyline", { class: "trend-line", points: path }));
        plot.append(drawing);

        const dots = scale.points.map((point) => {
            const dot = element("span", point.day.tokens > 0 ? "trend-dot" : "trend-dot zero");
            dot.dataset.day = point.day.id;
            dot.style.left = `${(point.x / TREND_WIDTH) * 100}%`;
            dot.style.top = `${(point.y / TREND_HEIGHT) * 100}%`;
            const hit = element("span", "trend-hit");
            hit.style.left = dot.style.left;
            hit.style.top = dot.style.top;
            plot.append(hit, dot);
            return dot;
        });
        for (const index of scale.labelIndexes) {
            const label = element("span", "trend-x-label", shortDay(month.days[index].date));
            label.dataset.index = String(index);
            label.style.left = `${(scale.points[index].x / TREND_WIDTH) * 100}%`;
            xAxis.append(label);
        }

        let active = null;
        const clear = () => {
            if (active) {
                active.classList.remove("active");
                active = null;
            }
            tooltip.hide();
        };
        plot.addEventListener("mousemove", (event) => {
            const box = plot.getBoundingClientRect();
            if (box.width <= 0) {
                return;
            }
            // The nearest point as drawn: the points stand inside the drawing's inset.
            const units = ((event.clientX - box.left) / box.width) * TREND_WIDTH;
            const ratio = Math.max(0, Math.min(1, (units - TREND_LEFT) / (TREND_RIGHT - TREND_LEFT)));
            const index = Math.round(ratio * Math.max(0, dots.length - 1));
            const point = scale.points[index];
            if (active !== dots[index]) {
                clear();
                active = dots[index];
                active.classList.add("active");
            }
            tooltip.show(point.day, box.left + (point.x / TREND_WIDTH) * box.width,
                box.top + (point.y / TREND_HEIGHT) * box.height);
        });
        plot.addEventListener("mouseleave", clear);

        chart.append(yAxis, plot, element("span", "trend-corner"), xAxis);
        card.append(chart);
        return card;
    }

    // previous: the month listed before this one, if any. detailMode: "calendar" or "trend".
    function renderMonth(area, month, options) {
        const fragment = document.createDocumentFragment();
        const header = detailHeader(monthTitle(month.start), month.total);
        header.append(detailSwitch(options.detailMode, options.onDetailMode));
        const tooltip = makeTooltip(area);
        fragment.append(header, monthFigures(month, options.previous));
        fragment.append(options.detailMode === "trend" ? monthTrend(month, tooltip) : monthCalendar(month, tooltip));
        fragment.append(tooltip.node);
        area.replaceChildren(fragment);
    }

    return {
        weekAxis, heatLevel, calendarRows, trendScale, tooltipPosition, renderWeek, renderMonth, weekRange,
        monthTitle, shortDay, mediumDate, formatDate, formatNumber,
    };
})();

window.KestrelonHistoryCharts = KestrelonHistoryCharts;
