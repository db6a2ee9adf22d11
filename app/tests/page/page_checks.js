// Checks of what a person sees, run inside the page in any engine: each
// function is sent to the page as its source text, so it uses nothing from
// outside itself. Colours are read from the computed style; a background
// is the element's own colour laid over its ancestors' (images and
// gradients are left out: every control sits on plain colours).
'use strict';

// Every visible, enabled control with text whose contrast against its
// background is below `minimum` (WCAG 2 contrast ratio).
function lowContrastControls(minimum) {
  const parse = (text) => {
    const m = /^rgba?\(([\d.]+),\s*([\d.]+),\s*([\d.]+)(?:,\s*([\d.]+))?\)$/.exec(text);
    if (!m) throw new Error(`unexpected colour ${text}`);
    return [Number(m[1]), Number(m[2]), Number(m[3]), m[4] === undefined ? 1 : Number(m[4])];
  };
  const over = (top, under) => {
    const a = top[3];
    return [0, 1, 2].map((i) => top[i] * a + under[i] * (1 - a)).concat(1);
  };
  const luminance = (c) => {
    const lin = (v) => {
      const s = v / 255;
      return s <= 0.03928 ? s / 12.92 : ((s + 0.055) / 1.055) ** 2.4;
    };
    return 0.2126 * lin(c[0]) + 0.7152 * lin(c[1]) + 0.0722 * lin(c[2]);
  };
  const background = (el) => {
    const chain = [];
    for (let node = el; node; node = node.parentElement) chain.unshift(node);
    let colour = [255, 255, 255, 1];
    for (const node of chain) colour = over(parse(getComputedStyle(node).backgroundColor), colour);
    return colour;
  };
  const shown = (el) => {
    const r = el.getBoundingClientRect();
    return r.width > 0 && r.height > 0 && getComputedStyle(el).visibility !== 'hidden';
  };
  const found = [];
  for (const el of document.querySelectorAll('button, input, select, summary, label.check')) {
    if (!shown(el) || el.disabled || (el.type === 'checkbox')) continue;
    if (el.tagName === 'INPUT' && el.value === '') continue;  // placeholders: see placeholderLooks
    const bg = background(el);
    const fg = over(parse(getComputedStyle(el).color), bg);
    const [hi, lo] = [luminance(fg), luminance(bg)].sort((x, y) => y - x);
    const ratio = (hi + 0.05) / (lo + 0.05);
    if (ratio < minimum) {
      found.push({ control: el.id || el.textContent.trim().slice(0, 40), ratio: Math.round(ratio * 100) / 100 });
    }
  }
  return found;
}

// For every text field with a placeholder: the luminance of its placeholder,
// of the text typed into it and of the labels above the fields. Not every
// engine reports a placeholder's computed style (WebKitGTK gives the
// field's own), so its colour comes from the page's ::placeholder rules that
// match the field, else the engines' default (dark grey), resolved in place.
function placeholderLooks() {
  const lin = (v) => {
    const s = v / 255;
    return s <= 0.03928 ? s / 12.92 : ((s + 0.055) / 1.055) ** 2.4;
  };
  const luminance = (text) => {
    const m = /^rgba?\(([\d.]+),\s*([\d.]+),\s*([\d.]+)/.exec(text);
    if (!m) throw new Error(`unexpected colour ${text}`);
    return 0.2126 * lin(Number(m[1])) + 0.7152 * lin(Number(m[2])) + 0.0722 * lin(Number(m[3]));
  };
  const placeholderColour = (input) => {
    let value = 'darkgray';
    for (const sheet of document.styleSheets) {
      for (const rule of sheet.cssRules) {
        if (!rule.selectorText || !rule.style.color) continue;
        for (const selector of rule.selectorText.split(',')) {
          const m = /^(.*)::placeholder$/.exec(selector.trim());
          if (m && input.matches(m[1] || '*')) value = rule.style.color;
        }
      }
    }
    const probe = document.createElement('span');
    probe.style.color = value;
    input.parentElement.append(probe);
    const colour = getComputedStyle(probe).color;
    probe.remove();
    return colour;
  };
  const label = document.querySelector('label:not(.check)');
  return [...document.querySelectorAll('input[placeholder]')].map((input) => ({
    id: input.id,
    placeholder: luminance(placeholderColour(input)),
    value: luminance(getComputedStyle(input).color),
    label: luminance(getComputedStyle(label).color),
  }));
}

// How far the page reaches past the right edge of the window, and the
// visible elements that stick out of it.
function horizontalOverflow() {
  const width = document.documentElement.clientWidth;
  const sticking = [];
  for (const el of document.body.querySelectorAll('*')) {
    const r = el.getBoundingClientRect();
    if (r.width > 0 && r.height > 0 && r.right > width + 0.5) {
      sticking.push(`${el.tagName.toLowerCase()}#${el.id}.${el.className} right=${Math.round(r.right)}`);
    }
  }
  return { scroll: document.documentElement.scrollWidth - width, sticking: sticking.slice(0, 8) };
}

// Heights of the folder picker and the buttons beside it.
function folderRowHeights() {
  return [...document.querySelectorAll('.folder-row > *')]
    .map((el) => ({ id: el.id, height: Math.round(el.getBoundingClientRect().height * 10) / 10 }));
}

// The brand mark's box: it stays a 42-pixel square whatever the names
// beside it.
function brandMarkBox() {
  const r = document.querySelector('.brand-mark').getBoundingClientRect();
  return { width: Math.round(r.width * 10) / 10, height: Math.round(r.height * 10) / 10 };
}

// Where the error line is against the window.
function errorLinePlace() {
  const r = document.getElementById('error').getBoundingClientRect();
  return { top: r.top, bottom: r.bottom, window: window.innerHeight };
}

module.exports = {
  brandMarkBox, errorLinePlace, folderRowHeights, horizontalOverflow, lowContrastControls, placeholderLooks,
};
